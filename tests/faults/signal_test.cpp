// SIGINT, SIGTERM and SIGKILL sent to relumine in the middle of an out-of-core solve.
#include <gtest/gtest.h>

#include "faults/fault_test_support.h"

namespace {

using faults::RunOptions;
using faults::TempDirectory;

const std::string kEarlier = "the earlier image at this path";

struct SignalCase {
  const char* name;
  int signal;
  int status;           // exit status expected, or -1 when the signal itself ends the process
  const char* message;  // on standard error
};

class OutOfCoreSignal : public testing::TestWithParam<SignalCase> {};

// A 2000 x 1500 gradient pair solved out-of-core with --inCoreRes 64 (several scratch levels,
// about a second of work); the signal goes out once the restriction pass has read the first
// blocks (1 MiB each) of both gradient files.
TEST_P(OutOfCoreSignal, EndsPromptlyAndLeavesNothingBehind) {
  const SignalCase& job = GetParam();
  TempDirectory files;
  faults::WriteGradientPair(files / "gx.float", files / "gy.float", 2000, 1500);
  std::string outDirectory = files.Directory("out");
  std::string scratch = files.Directory("scratch");
  for (const char* name : {"result.png", "result.float"}) {
    std::string out = outDirectory + "/" + name;
    faults::WriteFile(out, kEarlier);
    RunOptions options;
    options.signal = job.signal;
    options.ready = [](pid_t process) { return faults::SolveIsStreaming(process, 9 << 20); };
    faults::RunResult result =
        faults::RunProgram(RELUMINE_PATH,
                           {"--inX", files / "gx.float", "--inY", files / "gy.float", "--out", out, "--width", "2000",
                            "--height", "1500", "--inCoreRes", "64", "--temp", scratch},
                           options);
    ASSERT_GE(result.seconds, 0) << "the run ended before its first scratch file was seen: " << result.err;
    EXPECT_LT(result.seconds, 2.0) << "the process took this long to end after the signal";
    if (job.status >= 0) {
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.status, job.status);
    } else {
      EXPECT_EQ(result.signal, job.signal);
    }
    EXPECT_NE(result.err.find(job.message), std::string::npos) << result.err;
    EXPECT_TRUE(faults::ReadFile(out) == kEarlier) << "the earlier file at " << out << " was changed";
    // After SIGKILL the guardian process removes the temporary output a moment later.
    EXPECT_TRUE(faults::Eventually([&] { return faults::Leftovers(outDirectory).empty(); }))
        << "left in the output directory: " << *faults::Leftovers(outDirectory).begin();
    EXPECT_EQ(faults::ListDirectory(scratch), std::set<std::string>());
    EXPECT_EQ(faults::ListDirectory(outDirectory), std::set<std::string>{name});
    unlink(out.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, OutOfCoreSignal,
                         testing::Values(SignalCase{"Interrupt", SIGINT, 130, "Interrupted by SIGINT\n"},
                                         SignalCase{"Terminate", SIGTERM, 143, "Terminated by SIGTERM\n"},
                                         SignalCase{"Kill", SIGKILL, -1, ""}),
                         [](const testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// Signals that arrive while the levels make their scratch files, each of which has a name for a
// moment: the signal waits for the name to go, and nothing is left in the scratch directory.
TEST(OutOfCoreSignal, DuringSetUpLeavesNoScratchFile) {
  TempDirectory files;
  faults::WriteGradientPair(files / "gx.float", files / "gy.float", 2000, 1500);
  std::string scratch = files.Directory("scratch");
  std::string out = files / "result.float";
  for (int signal : {SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM}) {
    RunOptions options;
    options.signal = signal;
    options.ready = faults::MakesScratchFiles;
    faults::RunResult result =
        faults::RunProgram(RELUMINE_PATH,
                           {"--inX", files / "gx.float", "--inY", files / "gy.float", "--out", out, "--width", "2000",
                            "--height", "1500", "--inCoreRes", "64", "--temp", scratch},
                           options);
    ASSERT_GE(result.seconds, 0) << "the run ended before its first scratch file was seen: " << result.err;
    EXPECT_EQ(result.status, 128 + signal);
    EXPECT_EQ(faults::ListDirectory(scratch), std::set<std::string>());
    EXPECT_EQ(faults::Leftovers(files.path()), std::set<std::string>());
  }
}

// patchmeld ends the same way while it writes its two gradient files.
TEST(PatchmeldSignal, InterruptRemovesBothUnfinishedGradientFiles) {
  TempDirectory files;
  faults::WriteRawImage<float>(files / "photo.float", 2400, 1600, [](int x, int y, int c) { return (x ^ y) + c; });
  faults::WriteRawImage<int16_t>(files / "labels.int16", 2400, 1600, [](int, int, int) { return 0; });
  faults::WriteFile(files / "list.txt", files / "photo.float");
  std::string outDirectory = files.Directory("out");
  std::string gx = outDirectory + "/gx.float", gy = outDirectory + "/gy.float";
  faults::WriteFile(gx, kEarlier);
  faults::WriteFile(gy, kEarlier);
  RunOptions options;
  options.signal = SIGINT;
  // Both temporary gradient files exist once the row loop is under way.
  options.ready = [&](pid_t) { return faults::Leftovers(outDirectory).size() == 2; };
  faults::RunResult result = faults::RunProgram(
      PATCHMELD_PATH, {"--in", files / "list.txt", "--labels", files / "labels.int16", "--outX", gx, "--outY", gy},
      options);
  ASSERT_GE(result.seconds, 0) << "the run ended before its outputs were seen: " << result.err;
  EXPECT_EQ(result.status, 130);
  EXPECT_NE(result.err.find("Interrupted by SIGINT\n"), std::string::npos) << result.err;
  EXPECT_TRUE(faults::ReadFile(gx) == kEarlier);
  EXPECT_TRUE(faults::ReadFile(gy) == kEarlier);
  EXPECT_EQ(faults::Leftovers(outDirectory), std::set<std::string>());
}

}  // namespace
