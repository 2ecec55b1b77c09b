// The single exit of the process after an unrecoverable failure, and the registry of unfinished outputs it removes.
#include "support/fatal_error.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Each slot is free, being filled or emptied by its owner, or holding a path. A handler that
// interrupts a change sees the slot as busy and leaves it alone; every other slot is complete.
enum SlotState { kFree = 0, kBusy = 1, kHeld = 2 };

constexpr int kSlots = 64;
constexpr size_t kPathBytes = 4096;

struct OutputSlot {
  std::atomic<int> state{kFree};
  char path[kPathBytes];
};

OutputSlot slots[kSlots];
std::atomic<FatalExitHook> exitHook{nullptr};

static_assert(std::atomic<int>::is_always_lock_free, "the signal path needs lock-free slot states");

void RemoveUnfinishedOutputs() {
  for (OutputSlot& slot : slots)
    if (slot.state.load(std::memory_order_acquire) == kHeld) unlink(slot.path);
}

void WriteAll(int descriptor, const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t written = write(descriptor, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

}  // namespace

void RegisterUnfinishedOutput(const std::string& path) {
  if (path.size() >= kPathBytes) FatalError("Output path too long: %s\n", path.c_str());
  for (OutputSlot& slot : slots) {
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
    memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.state.store(kHeld, std::memory_order_release);
    return;
  }
  FatalError("Too many unfinished outputs at once (%d): %s\n", kSlots, path.c_str());
}

void UnregisterUnfinishedOutput(const std::string& path) {
  for (OutputSlot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) != kHeld || path != slot.path) continue;
    int expected = kHeld;
    if (!slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
    slot.path[0] = '\0';
    slot.state.store(kFree, std::memory_order_release);
    return;
  }
}

void SetFatalExitHook(FatalExitHook hook) { exitHook.store(hook); }

void FatalExit(int status) {
  fflush(stdout);
  fflush(stderr);
  RemoveUnfinishedOutputs();
  if (FatalExitHook hook = exitHook.load()) {
    // The files are gone, so the slots go too: the harness carries on with an empty registry.
    for (OutputSlot& slot : slots) slot.state.store(kFree, std::memory_order_release);
    hook(status);
  }
  _exit(status);
}

void SignalSafeExit(int status, const char* message) {
  int savedErrno = errno;
  WriteAll(STDERR_FILENO, message);
  RemoveUnfinishedOutputs();
  errno = savedErrno;
  _exit(status);
}

void PrintSystemError(int errorCode) {
  fprintf(stderr, "\t%s\n", strerror(errorCode));
}

void FatalError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  FatalExit(1);
}

void FatalSystemError(const char* format, ...) {
  int errorCode = errno;
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  PrintSystemError(errorCode);
  FatalExit(1);
}
