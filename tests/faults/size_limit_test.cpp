// relumine's refusals of sizes whose padded, solve or row-byte arithmetic would leave 32-bit integers.
#include <gtest/gtest.h>

#include "faults/fault_test_support.h"

namespace {

struct LimitCase {
  const char* name;
  std::vector<std::string> options;  // added to a valid command line
  const char* message;
};

class SizeLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(SizeLimit, IsRefusedBeforeAnyFileIsTouched) {
  const LimitCase& job = GetParam();
  faults::TempDirectory files;
  std::vector<std::string> arguments = {"--inX", files / "missing.float", "--inY", files / "missing.float",
                                        "--out", files / "out.png", "--width", "300", "--height", "200"};
  arguments.insert(arguments.end(), job.options.begin(), job.options.end());
  faults::RunResult result = faults::RunProgram(RELUMINE_PATH, arguments);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(job.message), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("runtime error:"), std::string::npos) << result.err;
  EXPECT_EQ(faults::ListDirectory(files.path()), std::set<std::string>());
}

// The last occurrence of an option wins, so each case overrides the valid size above.
INSTANTIATE_TEST_SUITE_P(
    Options, SizeLimit,
    testing::Values(
        LimitCase{"LargestIntWidth", {"--width", "2147483647"},
                  "Image size must be at most 16777216 x 16777216: 2147483647 x 200\n"},
        LimitCase{"JustOverTheSideLimit", {"--height", "16777217"},
                  "Image size must be at most 16777216 x 16777216: 300 x 16777217\n"},
        LimitCase{"InCoreResZero", {"--inCoreRes", "0"}, "InCoreRes must be at least 1: 0\n"},
        LimitCase{"MinMGResHuge", {"--minMGRes", "2147483647"}, "MinMGRes must be at most 16777216: 2147483647\n"}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

}  // namespace
