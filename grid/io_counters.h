// Process-wide totals of the bytes that the row store has moved between its files and memory.
#pragma once

#include <atomic>

// Bytes actually transferred, whole 512-byte sectors included; read after the I/O thread is joined.
extern std::atomic<long long> bytesRead, bytesWritten;
