// Process-wide totals of the bytes that the row store has moved between its files and memory.
#include "grid/io_counters.h"

std::atomic<long long> bytesRead{0};
std::atomic<long long> bytesWritten{0};
