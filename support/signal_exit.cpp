// Ending a run on SIGINT or SIGTERM through the fatal-error path, and clearing up after SIGKILL.
#include "support/signal_exit.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "support/fatal_error.h"

namespace {

std::atomic<pid_t> installingProcess{0};

// Runs on whichever thread the signal reaches; everything it calls is async-signal-safe.
void EndOnSignal(int signalNumber) {
  const int status = 128 + signalNumber;
  if (getpid() != installingProcess.load()) _exit(status);
  SignalSafeExit(status, signalNumber == SIGINT ? "Interrupted by SIGINT\n" : "Terminated by SIGTERM\n");
}

}  // namespace

void InstallSignalExit() {
  installingProcess.store(getpid());
  GuardUnfinishedOutputs();
  struct sigaction action = {};
  action.sa_handler = EndOnSignal;
  // Neither signal may interrupt the handler of the other: the first one decides the status.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
