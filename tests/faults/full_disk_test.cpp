// Full disks and file-size limits during relumine's solves and patchmeld's writes.
#include <gtest/gtest.h>

#include "faults/fault_test_support.h"

namespace {

using faults::Leftovers;
using faults::RunProgram;
using faults::RunOptions;
using faults::TempDirectory;

const std::string kEarlier = "the earlier file at this path";

// A gradient pair of 300 x 200: in-core by default, out-of-core with --inCoreRes 64.
struct GradientJob : TempDirectory {
  GradientJob() { faults::WriteGradientPair(*this / "gx.float", *this / "gy.float", 300, 200); }
  std::vector<std::string> Arguments(const std::string& out, bool outOfCore, const std::string& temp) const {
    std::vector<std::string> arguments = {"--inX", *this / "gx.float", "--inY", *this / "gy.float", "--out", out,
                                          "--width", "300", "--height", "200"};
    if (outOfCore) arguments.insert(arguments.end(), {"--inCoreRes", "64"});
    if (!temp.empty()) arguments.insert(arguments.end(), {"--temp", temp});
    return arguments;
  }
};

struct FullDiskCase {
  const char* name;
  bool outOfCore;
  const char* output;     // file name on the small file system
  long long systemBytes;  // size of that file system
};

class RelumineFullDisk : public testing::TestWithParam<FullDiskCase> {};

// The output file system fills up while the image is written (in-core after the solve,
// out-of-core while the prolongation pass streams rows into the writer).
TEST_P(RelumineFullDisk, FailsWithTheSystemTextAndKeepsTheEarlierOutput) {
  const FullDiskCase& job = GetParam();
  GradientJob files;
  if (!files.MountSmallFileSystem("full", job.systemBytes)) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  std::string out = files / (std::string("full/") + job.output);
  faults::WriteFile(out, kEarlier);
  std::string scratch = files.Directory("scratch");

  faults::RunResult result = RunProgram(RELUMINE_PATH, files.Arguments(out, job.outOfCore, scratch));
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("Failed to write file"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
  EXPECT_TRUE(faults::ReadFile(out) == kEarlier) << "the earlier file at " << out << " was changed";
  EXPECT_EQ(Leftovers(files / "full"), std::set<std::string>());
  EXPECT_EQ(faults::ListDirectory(scratch), std::set<std::string>());
}

// The raw float image of 300 x 200 is 720,008 bytes; PNG of a smooth ramp compresses far below
// that, so its file system is smaller still.
INSTANTIATE_TEST_SUITE_P(Outputs, RelumineFullDisk,
                         testing::Values(FullDiskCase{"InCoreRawFloat", false, "out.float", 256 << 10},
                                         FullDiskCase{"OutOfCoreRawFloat", true, "out.float", 256 << 10},
                                         FullDiskCase{"OutOfCoreBmp", true, "out.bmp", 64 << 10},
                                         FullDiskCase{"InCoreBmp", false, "out.bmp", 64 << 10}),
                         [](const testing::TestParamInfo<FullDiskCase>& info) { return info.param.name; });

// Scratch space that cannot hold the level stores is refused before the first pass, with the
// figure needed: for a single-precision output the finished rows' file too, for 8- and 16-bit and
// half-precision ones (whose rows go out as they finish, at the predicted mean) not.
TEST(RelumineScratchSpace, TooSmallIsRefusedBeforeTheFirstPass) {
  GradientJob files;
  if (!files.MountSmallFileSystem("scratch", 512 << 10)) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  struct Case {
    const char* output;
    bool fullOOC;
    bool finishedRowsFile;
    const char* depth;  // --depth, or none
  };
  const Case cases[] = {{"out.float", false, true, nullptr}, {"out.float", true, true, nullptr},
                        {"out.bmp", false, false, nullptr},  {"out.bmp", true, false, nullptr},
                        {"out.tif", false, false, "16"},     {"out.tif", false, true, "float"},
                        {"out.half", false, false, nullptr}};
  for (const Case& c : cases) {
    const bool fullOOC = c.fullOOC, finishedRowsFile = c.finishedRowsFile;
    SCOPED_TRACE(std::string(c.output) + (fullOOC ? " with --fullOOC" : "") +
                 (c.depth ? std::string(" at depth ") + c.depth : std::string()));
    std::string out = files / c.output;
    faults::WriteFile(out, kEarlier);
    std::vector<std::string> arguments = files.Arguments(out, true, files / "scratch");
    if (fullOOC) arguments.push_back("--fullOOC");
    if (c.depth) arguments.insert(arguments.end(), {"--depth", c.depth});
    faults::RunResult result = RunProgram(RELUMINE_PATH, arguments);
    EXPECT_EQ(result.status, 1) << result.err;
    // 304 x 208 and 152 x 104 out-of-core levels: two stores of three samples each, 2 bytes a
    // sample, 4 with --fullOOC; and the finished 304 x 208 rows as floats.
    long long bytes = 2LL * 3 * (fullOOC ? 4 : 2) * (304 * 208 + 152 * 104) +
                      (finishedRowsFile ? 3LL * 4 * 304 * 208 : 0);
    std::string figure = std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB of scratch space in " + files / "scratch";
    EXPECT_NE(result.err.find("Out-of-core solve needs " + figure), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("Solver Time"), std::string::npos);
    EXPECT_TRUE(faults::ReadFile(out) == kEarlier) << "the earlier file at " << out << " was changed";
    EXPECT_EQ(Leftovers(files.path()), std::set<std::string>());
    EXPECT_EQ(faults::ListDirectory(files / "scratch"), std::set<std::string>());
  }
}

// A file-size limit stops the scratch writes in the middle of the restriction pass, as a disk
// quota would; no root needed.
TEST(RelumineScratchSpace, WriteRefusedMidPassEndsTheRun) {
  GradientJob files;
  std::string out = files / "out.float";
  faults::WriteFile(out, kEarlier);
  std::string scratch = files.Directory("scratch");
  RunOptions options;
  options.fileSizeLimit = 64 << 10;
  faults::RunResult result = RunProgram(RELUMINE_PATH, files.Arguments(out, true, scratch), options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("Failed to write file"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("File too large"), std::string::npos) << result.err;
  EXPECT_TRUE(faults::ReadFile(out) == kEarlier) << "the earlier file at " << out << " was changed";
  EXPECT_EQ(Leftovers(files.path()), std::set<std::string>());
  EXPECT_EQ(faults::ListDirectory(scratch), std::set<std::string>());
}

// patchmeld's two gradient files on a file system that fills up while the rows go out.
TEST(PatchmeldFullDisk, GradientWritesFailAndTheEarlierFilesStay) {
  TempDirectory files;
  if (!files.MountSmallFileSystem("full", 128 << 10)) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  faults::WriteRawImage<float>(files / "photo.float", 200, 150, [](int x, int y, int c) { return x + y + c; });
  faults::WriteRawImage<int16_t>(files / "labels.int16", 200, 150, [](int, int, int) { return 0; });
  faults::WriteFile(files / "list.txt", files / "photo.float");
  std::string gx = files / "full/gx.float", gy = files / "full/gy.float";
  faults::WriteFile(gx, kEarlier);
  faults::WriteFile(gy, kEarlier + " (Y)");
  faults::RunResult result = RunProgram(PATCHMELD_PATH, {"--in", files / "list.txt", "--labels", files / "labels.int16",
                                                  "--outX", gx, "--outY", gy});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
  EXPECT_TRUE(faults::ReadFile(gx) == kEarlier) << "the earlier file at " << gx << " was changed";
  EXPECT_TRUE(faults::ReadFile(gy) == kEarlier + " (Y)") << "the earlier file at " << gy << " was changed";
  EXPECT_EQ(Leftovers(files / "full"), std::set<std::string>());
}

}  // namespace
