// Ending a run on SIGINT or SIGTERM through the fatal-error path, and clearing up after SIGKILL.
#include "support/signal_exit.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "support/fatal_error.h"

namespace {

std::atomic<pid_t> installingProcess{0};
std::atomic<int> deferrals{0};
std::atomic<int> pendingSignal{0};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free counters");

// Runs on whichever thread the signal reaches; everything it calls is async-signal-safe. The
// signal is noted before the deferrals are looked at, and a deferral that ends looks at the note
// after it has ended, so a signal is never lost between the two.
void EndOnSignal(int signalNumber) {
  const int status = 128 + signalNumber;
  if (getpid() != installingProcess.load()) _exit(status);
  int none = 0;
  pendingSignal.compare_exchange_strong(none, signalNumber);
  if (deferrals.load() > 0) return;
  SignalSafeExit(status, signalNumber == SIGINT ? "Interrupted by SIGINT\n" : "Terminated by SIGTERM\n");
}

}  // namespace

void InstallSignalExit() {
  installingProcess.store(getpid());
  GuardUnfinishedOutputs();
  struct sigaction action = {};
  action.sa_handler = EndOnSignal;
  // A deferred signal returns from the handler: the system calls it interrupted go on.
  action.sa_flags = SA_RESTART;
  // Neither signal may interrupt the handler of the other: the first one decides the status.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Past a file-size limit (ulimit -f) the write that crosses it fails with EFBIG, which reaches
  // the normal message and clean-up, instead of the process being killed without a word.
  signal(SIGXFSZ, SIG_IGN);
}

SignalDeferral::SignalDeferral() { deferrals.fetch_add(1); }

SignalDeferral::~SignalDeferral() {
  if (deferrals.fetch_sub(1) == 1) {
    int signalNumber = pendingSignal.load();
    if (signalNumber != 0) EndOnSignal(signalNumber);
  }
}
