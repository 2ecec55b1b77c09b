// The fatal-error path under signals and kills: unfinished outputs removed by the handler or by the guardian.
#include <gtest/gtest.h>

#include <csetjmp>

#include "faults/fault_test_support.h"
#include "support/fatal_error.h"
#include "support/signal_exit.h"

namespace {

using faults::TempDirectory;

struct ChildEnd {
  int status = -1;
  int signal = 0;
  std::string err;
};

// Runs `body` in a child process with standard error captured.
ChildEnd InChild(const std::function<void()>& body) {
  char errPattern[] = "/tmp/faults_child_err.XXXXXX";
  int errFd = mkstemp(errPattern);
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(errFd, 2);
    body();
    _exit(0);
  }
  int raw = 0;
  waitpid(child, &raw, 0);
  ChildEnd end;
  if (WIFEXITED(raw)) end.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) end.signal = WTERMSIG(raw);
  end.err = faults::ReadFile(errPattern);
  close(errFd);
  unlink(errPattern);
  return end;
}

struct SignalCase {
  const char* name;
  int signal;
  int status;
  const char* message;
};

class SignalExit : public testing::TestWithParam<SignalCase> {};

// Registered outputs go, unregistered ones stay, whichever thread the signal reaches.
TEST_P(SignalExit, RemovesTheRegisteredOutputsOnly) {
  const SignalCase& job = GetParam();
  TempDirectory files;
  std::string unfinished = files / ".out.png.partial", finished = files / "out.png";
  ChildEnd end = InChild([&] {
    InstallSignalExit();
    faults::WriteFile(unfinished, "half written");
    faults::WriteFile(finished, "complete");
    RegisterUnfinishedOutput(unfinished);
    RegisterUnfinishedOutput(finished);
    UnregisterUnfinishedOutput(finished);
    std::thread worker([&] { raise(job.signal); });
    worker.join();
    pause();
  });
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.status, job.status);
  EXPECT_EQ(end.err, job.message);
  EXPECT_FALSE(faults::Exists(unfinished));
  EXPECT_TRUE(faults::Exists(finished));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalExit,
                         testing::Values(SignalCase{"Interrupt", SIGINT, 130, "Interrupted by SIGINT\n"},
                                         SignalCase{"Terminate", SIGTERM, 143, "Terminated by SIGTERM\n"}),
                         [](const testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// SIGKILL cannot be caught: the guardian removes what was still registered once the process is gone.
TEST(OutputGuardian, RemovesWhatAKilledProcessLeft) {
  TempDirectory files;
  std::string unfinished = files / ".image.float.partial", committed = files / "image.float";
  ChildEnd end = InChild([&] {
    InstallSignalExit();
    faults::WriteFile(unfinished, "half written");
    faults::WriteFile(committed, "complete");
    RegisterUnfinishedOutput(unfinished);
    RegisterUnfinishedOutput(committed);
    UnregisterUnfinishedOutput(committed);
    raise(SIGKILL);
  });
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_TRUE(faults::Eventually([&] { return !faults::Exists(unfinished); }));
  EXPECT_TRUE(faults::Exists(committed));
}

// A process that ends normally leaves its committed outputs to the guardian untouched.
TEST(OutputGuardian, LeavesANormalEndAlone) {
  TempDirectory files;
  std::string kept = files / "kept.float";
  ChildEnd end = InChild([&] {
    InstallSignalExit();
    faults::WriteFile(kept, "complete");
    RegisterUnfinishedOutput(kept);
    UnregisterUnfinishedOutput(kept);
  });
  EXPECT_EQ(end.status, 0);
  // The guardian wakes as soon as the process is gone; give it ample time to do anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(faults::Exists(kept));
}

// What a forked child (a decoder, a death test) registers stays its own: the guardian of the
// parent removes only the parent's outputs.
TEST(OutputGuardian, IgnoresWhatAForkedChildRegistered) {
  TempDirectory files;
  std::string parentOutput = files / ".parent.partial", childOutput = files / ".child.partial";
  ChildEnd end = InChild([&] {
    InstallSignalExit();
    faults::WriteFile(parentOutput, "half written");
    RegisterUnfinishedOutput(parentOutput);
    pid_t child = fork();
    if (child == 0) {
      faults::WriteFile(childOutput, "the child's own");
      RegisterUnfinishedOutput(childOutput);
      _exit(0);
    }
    waitpid(child, nullptr, 0);
    raise(SIGKILL);
  });
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_TRUE(faults::Eventually([&] { return !faults::Exists(parentOutput); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(faults::Exists(childOutput));
}

jmp_buf harnessReturn;
[[noreturn]] void BackToTheHarness(int status) { longjmp(harnessReturn, status + 1); }

// The hook a fuzzer installs: the clean-up runs, then control comes back instead of an exit,
// and the registry is empty for the next input.
TEST(FatalExitHook, ReturnsAfterTheCleanUpWithAnEmptyRegistry) {
  TempDirectory files;
  ChildEnd end = InChild([&] {
    SetFatalExitHook(BackToTheHarness);
    for (int round = 0; round < 3; round++) {
      // More outputs than the registry holds at once, over the rounds: each round must start empty.
      std::vector<std::string> paths;
      for (int i = 0; i < 40; i++) {
        paths.push_back(files / ("round" + std::to_string(round) + "_" + std::to_string(i)));
        faults::WriteFile(paths.back(), "partial");
        RegisterUnfinishedOutput(paths.back());
      }
      int status = setjmp(harnessReturn);
      if (status == 0) FatalError("refused input %d\n", round);
      if (status != 2) _exit(10 + round);
      for (const std::string& path : paths)
        if (faults::Exists(path)) _exit(20 + round);
    }
    SetFatalExitHook(nullptr);
    _exit(0);
  });
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, "refused input 0\nrefused input 1\nrefused input 2\n");
}

// The registry is a fixed table: one output too many is refused with a message, not overrun.
TEST(UnfinishedOutputs, OneTooManyIsFatal) {
  TempDirectory files;
  ChildEnd end = InChild([&] {
    for (int i = 0; i < 65; i++) RegisterUnfinishedOutput(files / ("output" + std::to_string(i)));
  });
  EXPECT_EQ(end.status, 1);
  EXPECT_NE(end.err.find("Too many unfinished outputs at once (64): " + files / "output64"), std::string::npos)
      << end.err;
}

}  // namespace
