// Ending a run on SIGINT or SIGTERM through the fatal-error path, and clearing up after SIGKILL.
#pragma once

// From here on SIGINT and SIGTERM print "Interrupted by SIGINT\n" or "Terminated by SIGTERM\n",
// remove the unfinished outputs and end the process with status 130 or 143 (128 + the signal).
// Processes forked later (a decoder child) just end with that status and leave the outputs to
// the process that installed the handlers. SIGXFSZ is ignored, so that a write beyond a file-size
// limit fails (EFBIG) and ends the run through the fatal-error path with its message. A guardian process removes, after any end of this one
// (SIGKILL too), the unfinished outputs still registered. Call first thing in main.
void InstallSignalExit();

// While one of these lives (on any thread), SIGINT and SIGTERM are held back and end the process
// as soon as the last one is gone: for the moment in which a file that must not survive exists
// under a name that nothing would remove yet.
class SignalDeferral {
 public:
  SignalDeferral();
  ~SignalDeferral();
  SignalDeferral(const SignalDeferral&) = delete;
  SignalDeferral& operator=(const SignalDeferral&) = delete;
};
