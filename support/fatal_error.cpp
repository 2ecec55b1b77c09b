// The single exit of the process after an unrecoverable failure, and the registry of unfinished outputs it removes.
#include "support/fatal_error.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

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

struct OutputTable {
  OutputSlot slot[kSlots];
  OutputSlot* begin() { return slot; }
  OutputSlot* end() { return slot + kSlots; }
};

static_assert(std::atomic<int>::is_always_lock_free, "the signal path needs lock-free slot states");

OutputTable* sharedTable = nullptr;
std::atomic<bool> forkingGuardian{false};

// A process forked from this one (a decoder child, a death test) gets a private copy of the table
// at the same address, as it would have without the sharing: what it registers is its own. Only
// the guardian keeps watching the shared table.
void KeepForkedTablePrivate() {
  if (!sharedTable || forkingGuardian.load()) return;
  void* copy = mmap(nullptr, sizeof(OutputTable), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED) return;
  memcpy(copy, static_cast<void*>(sharedTable), sizeof(OutputTable));
  mremap(copy, sizeof(OutputTable), sizeof(OutputTable), MREMAP_MAYMOVE | MREMAP_FIXED, sharedTable);
}

// The table lives in shared memory, so that the guardian process (below) sees every change.
OutputTable& Slots() {
  static OutputTable* table = [] {
    void* memory = mmap(nullptr, sizeof(OutputTable), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      static OutputTable privateTable;
      return &privateTable;
    }
    sharedTable = new (memory) OutputTable;
    pthread_atfork(nullptr, nullptr, KeepForkedTablePrivate);
    return sharedTable;
  }();
  return *table;
}

std::atomic<FatalExitHook> exitHook{nullptr};

// The thread that is ending the process, if any. Several threads (the I/O threads, say) may fail
// at once; only the first one reports and cleans up, the others wait for the end, so that a run
// ends with one message.
std::atomic<pthread_t> endingThread{};
std::atomic<bool> ending{false};

void ClaimTheEnd() {
  if (!ending.exchange(true)) {
    endingThread.store(pthread_self());
    return;
  }
  // A failure inside the clean-up of the same thread carries on with it; any other thread
  // sleeps until the process is gone.
  while (!pthread_equal(endingThread.load(), pthread_self())) pause();
}

void ReleaseTheEnd() { ending.store(false); }

void RemoveUnfinishedOutputs() {
  for (OutputSlot& slot : Slots())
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
  for (OutputSlot& slot : Slots()) {
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
    memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.state.store(kHeld, std::memory_order_release);
    return;
  }
  FatalError("Too many unfinished outputs at once (%d): %s\n", kSlots, path.c_str());
}

void UnregisterUnfinishedOutput(const std::string& path) {
  for (OutputSlot& slot : Slots()) {
    if (slot.state.load(std::memory_order_acquire) != kHeld || path != slot.path) continue;
    int expected = kHeld;
    if (!slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
    slot.path[0] = '\0';
    slot.state.store(kFree, std::memory_order_release);
    return;
  }
}

void GuardUnfinishedOutputs() {
  Slots();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  forkingGuardian.store(true);
  pid_t guardian = fork();
  forkingGuardian.store(false);
  if (guardian < 0) {
    close(ends[0]);
    close(ends[1]);
    return;
  }
  if (guardian > 0) {
    close(ends[0]);
    return;  // the write end stays open, unseen, until this process is gone
  }
  // The guardian holds nothing of its parent's but the read end: no standard stream, no file.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  setsid();
  int watched = ends[0] == 3 ? 3 : dup2(ends[0], 3);
  int nothing = open("/dev/null", O_RDWR);
  for (int standard = 0; standard < 3; standard++)
    if (nothing >= 0) dup2(nothing, standard);
  // Kernels before 5.9 lack close_range: close one by one there, or the guardian would keep its
  // own copy of the pipe's write end and never see the end of its parent.
  if (close_range(4, ~0U, 0) != 0) {
    long highest = sysconf(_SC_OPEN_MAX);
    for (long descriptor = 4; descriptor < (highest > 0 ? highest : 1024); descriptor++)
      close(static_cast<int>(descriptor));
  }
  char byte;
  while (true) {
    ssize_t got = read(watched, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
  }
  RemoveUnfinishedOutputs();
  _exit(0);
}

void SetFatalExitHook(FatalExitHook hook) { exitHook.store(hook); }

namespace {
char messagePrefix[64] = "";
}  // namespace

void SetFatalMessagePrefix(const char* prefix) {
  snprintf(messagePrefix, sizeof messagePrefix, "%s", prefix ? prefix : "");
}

void FatalExit(int status) {
  ClaimTheEnd();
  fflush(stdout);
  fflush(stderr);
  RemoveUnfinishedOutputs();
  if (FatalExitHook hook = exitHook.load()) {
    // The files are gone, so the slots go too: the harness carries on with an empty registry.
    for (OutputSlot& slot : Slots()) slot.state.store(kFree, std::memory_order_release);
    ReleaseTheEnd();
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
  ClaimTheEnd();
  fputs(messagePrefix, stderr);
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  FatalExit(1);
}

void FatalSystemError(const char* format, ...) {
  int errorCode = errno;
  ClaimTheEnd();
  fputs(messagePrefix, stderr);
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  PrintSystemError(errorCode);
  FatalExit(1);
}
