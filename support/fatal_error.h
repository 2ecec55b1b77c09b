// The single exit of the process after an unrecoverable failure, and the registry of unfinished outputs it removes.
#pragma once

#include <string>

// Prints the formatted message to standard error, flushes both output streams, removes every
// registered unfinished output file and ends the process with status 1. Destructors and exit
// handlers are not run, so objects that another thread may still be using are never torn down.
[[noreturn]] void FatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As FatalError, after the message a tab and the text of the current errno on standard error.
[[noreturn]] void FatalSystemError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text put before every message of FatalError and FatalSystemError (a process of a distributed
// run names itself with it); empty by default. At most 63 characters are kept.
void SetFatalMessagePrefix(const char* prefix);

// Prints a tab and the system's text for `errorCode` to standard error.
void PrintSystemError(int errorCode);

// Ends the process with `status` through the same clean-up, without printing anything more.
[[noreturn]] void FatalExit(int status);

// The same end for a signal handler: only async-signal-safe calls. Writes `message` to standard
// error, removes the unfinished outputs and ends the process with `status`. Buffered standard
// output is not flushed (the interrupted thread may hold its lock).
[[noreturn]] void SignalSafeExit(int status, const char* message);

// Files that must not survive a failed run (temporary outputs not yet moved onto their path).
// The registry is a fixed table that a signal handler can walk without taking a lock.
void RegisterUnfinishedOutput(const std::string& path);
void UnregisterUnfinishedOutput(const std::string& path);

// Starts a guardian process that waits for this one to end, in whatever way (SIGKILL included), and
// then removes the unfinished outputs still registered. Call once, early, while single-threaded.
// Processes forked later keep the guardian waiting until they have ended too.
void GuardUnfinishedOutputs();

// For a harness that must go on after a fatal failure (a fuzzer): FatalExit calls the hook, after
// the clean-up, instead of ending the process. The hook must not return (it jumps back into the
// harness). Null, the default, restores the normal end.
using FatalExitHook = void (*)(int status);
void SetFatalExitHook(FatalExitHook hook);
