// Outputs asked for in a read-only directory: refused before any work, the earlier file kept.
#include <gtest/gtest.h>

#include "faults/fault_test_support.h"

namespace {

using faults::TempDirectory;

// Planted at the output path before the run and compared after it, so a refused run that truncated
// or replaced the file shows up.
const std::string kEarlier = "the earlier file at this path";

struct ReadOnlyCase {
  const char* name;
  bool relumine;
  // Read only when relumine is true, where it adds --inCoreRes 32 to the command line.
  bool outOfCore;
  const char* output;  // in the read-only directory
};

class ReadOnlyOutput : public testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyOutput, IsRefusedWithTheSystemText) {
  const ReadOnlyCase& job = GetParam();
  TempDirectory files;
  std::string locked = files.Directory("locked");
  std::string out = locked + "/" + job.output;
  // The file has to be in place before MakeReadOnly, because afterwards no new entry can be made
  // in the directory.
  faults::WriteFile(out, kEarlier);
  if (!files.MakeReadOnly("locked")) GTEST_SKIP() << "cannot make a read-only directory here";

  std::vector<std::string> arguments;
  if (job.relumine) {
    faults::WriteGradientPair(files / "gx.float", files / "gy.float", 120, 80);
    arguments = {"--inX", files / "gx.float", "--inY", files / "gy.float", "--out", out,
                 "--width", "120", "--height", "80", "--temp", files.Directory("scratch")};
    if (job.outOfCore) arguments.insert(arguments.end(), {"--inCoreRes", "32"});
  } else {
    // The inputs go outside the locked directory, so only the outputs meet the refusal.
    faults::WriteRawImage<float>(files / "photo.float", 120, 80, [](int x, int y, int c) { return x * y + c; });
    faults::WriteRawImage<int16_t>(files / "labels.int16", 120, 80, [](int, int, int) { return 0; });
    faults::WriteFile(files / "list.txt", files / "photo.float");
    // Both gradient outputs lie in the locked directory, but the message expected below names the
    // --outX path, so that failure has to be reported.
    arguments = {"--in", files / "list.txt", "--labels", files / "labels.int16", "--outX", out, "--outY",
                 locked + "/gy.float"};
  }
  faults::RunResult result = faults::RunProgram(job.relumine ? RELUMINE_PATH : PATCHMELD_PATH, arguments);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("Failed to open: " + out + "\n"), std::string::npos) << result.err;
  // Which text appears depends on how the directory was made read-only: a read-only mount gives
  // the first, missing write permission the second.
  bool systemText = result.err.find("Read-only file system") != std::string::npos ||
                    result.err.find("Permission denied") != std::string::npos;
  EXPECT_TRUE(systemText) << result.err;
  EXPECT_EQ(result.out.find("Solver Time"), std::string::npos);
  EXPECT_TRUE(faults::ReadFile(out) == kEarlier) << "the earlier file was changed";
  // The exact set also rules out a leftover temporary file and, for patchmeld, a gy.float beside
  // gx.float.
  EXPECT_EQ(faults::ListDirectory(locked), std::set<std::string>{job.output});
}

INSTANTIATE_TEST_SUITE_P(Outputs, ReadOnlyOutput,
                         testing::Values(ReadOnlyCase{"RelumineInCorePng", true, false, "image.png"},
                                         ReadOnlyCase{"RelumineInCoreHalf", true, false, "image.half"},
                                         ReadOnlyCase{"RelumineOutOfCoreBmp", true, true, "image.bmp"},
                                         ReadOnlyCase{"RelumineOutOfCoreJpeg", true, true, "image.jpg"},
                                         ReadOnlyCase{"RelumineOutOfCoreWdp", true, true, "image.wdp"},
                                         ReadOnlyCase{"PatchmeldGradients", false, false, "gx.float"}),
                         [](const testing::TestParamInfo<ReadOnlyCase>& info) { return info.param.name; });

}  // namespace
