// relumine refuses an in-core solve that needs more memory than it may have, before reading anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "faults/fault_test_support.h"
#include "grid/row_stream_state.h"

namespace {

using faults::TempDirectory;

// Gradient files of the right length for W x H with the padding, holding no data (sparse): the
// refusal must come before they are read.
void WriteSparseGradients(const TempDirectory& files, long long W, long long H, int sampleSize) {
  faults::WriteFile(files / "gx.int16", "");
  faults::WriteFile(files / "gy.int16", "");
  ASSERT_EQ(truncate((files / "gx.int16").c_str(), W * (H + 1) * 3 * sampleSize), 0);
  ASSERT_EQ(truncate((files / "gy.int16").c_str(), (W + 1) * H * 3 * sampleSize), 0);
}

// The block buffers of the two int16 gradient streams of a W x W image with the padding.
long long GradientBlocks(int W) {
  return RowStreamState::BufferBytes(W * 3 * 2, W + 1, 1) + RowStreamState::BufferBytes((W + 1) * 3 * 2, W, 1);
}

long long PhysicalMemory() { return static_cast<long long>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE); }

struct MemoryCase {
  const char* name;
  int side;                     // W = H
  int inCoreRes;
  long long addressSpaceLimit;  // -1: the machine's own memory
  int solveWidth, solveHeight;  // the solve size of that image with --minMGRes 64
  long long neededMB;           // two 12-byte stores x 4/3 per solve sample and the gradient streams' blocks
};

class InCoreMemory : public testing::TestWithParam<MemoryCase> {};

TEST_P(InCoreMemory, IsRefusedWithTheInCoreResThatFits) {
  const MemoryCase& job = GetParam();
  if (job.addressSpaceLimit < 0 && PhysicalMemory() >= job.neededMB << 20)
    GTEST_SKIP() << "this machine has the memory for the solve";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (job.addressSpaceLimit >= 0) GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
  TempDirectory files;
  WriteSparseGradients(files, job.side, job.side, 2);
  std::string out = files / "out.png";
  faults::RunOptions options;
  options.addressSpaceLimit = job.addressSpaceLimit;
  std::string side = std::to_string(job.side);
  faults::RunResult result =
      faults::RunProgram(RELUMINE_PATH,
                         {"--inX", files / "gx.int16", "--inY", files / "gy.int16", "--out", out, "--width", side,
                          "--height", side, "--inCoreRes", std::to_string(job.inCoreRes)},
                         options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1) << result.err;
  std::string expected =
      "In-core solve of " + std::to_string(job.solveWidth) + " x " + std::to_string(job.solveHeight) + " needs ";
  size_t told = result.err.find(expected);
  ASSERT_NE(told, std::string::npos) << "expected " << expected << " in:\n" << result.err;
  // Beyond the stores and the gradient streams' blocks come the threads' stacks (8 MB each, at
  // most 32 threads here).
  long long neededMB = std::stoll(result.err.substr(told + expected.size()));
  EXPECT_GE(neededMB, job.neededMB) << result.err;
  EXPECT_LE(neededMB, job.neededMB + 256) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  // The advice names an --inCoreRes whose out-of-core run fits as well, not merely the largest
  // one that leaves memory (whose nested solve of the whole grid would be refused in turn).
  const std::string marker = "use a smaller --inCoreRes (";
  size_t at = result.err.find(marker);
  ASSERT_NE(at, std::string::npos) << result.err;
  std::string suggested = result.err.substr(at + marker.size());
  suggested = suggested.substr(0, suggested.find(' '));
  EXPECT_NE(result.err.find(suggested + " or less solves it out-of-core)"), std::string::npos) << result.err;
  EXPECT_LT(std::stoll(suggested), job.solveHeight);
  if (job.addressSpaceLimit >= 0) {
    EXPECT_NE(result.err.find("this machine has " + std::to_string(job.addressSpaceLimit >> 20) + " MB"),
              std::string::npos)
        << result.err;
    faults::RunResult advised = faults::RunProgram(
        RELUMINE_PATH,
        {"--inX", files / "gx.int16", "--inY", files / "gy.int16", "--out", out, "--width", side, "--height", side,
         "--inCoreRes", suggested, "--temp", files.path()},
        options);
    EXPECT_EQ(advised.status, 0) << "--inCoreRes " << suggested << ": " << advised.err;
    std::remove(out.c_str());
  }
  EXPECT_EQ(result.out.find("Solver Time"), std::string::npos);
  EXPECT_FALSE(faults::Exists(out));
  EXPECT_EQ(faults::Leftovers(files.path()), std::set<std::string>());
}

// 44000 + 1 is solved on 44032 x 44032 (a multiple of 4 * 2^6 wide, of 2^6 high with the 12 rows
// below the image), 2000 + 1 on 2048 x 2016 (2^4); both lie below the in-core bound given.
INSTANTIATE_TEST_SUITE_P(
    Sizes, InCoreMemory,
    testing::Values(MemoryCase{"LargerThanAnyMachine", 44000, 46340, -1, 44032, 44032,
                               (44032LL * 44032 * 32 + GradientBlocks(44000) + (1 << 20) - 1) >> 20},
                    MemoryCase{"LargerThanTheAddressSpaceLimit", 2000, 4096, 160LL << 20, 2048, 2016,
                               (2048LL * 2016 * 32 + GradientBlocks(2000) + (1 << 20) - 1) >> 20}),
    [](const testing::TestParamInfo<MemoryCase>& info) { return info.param.name; });

}  // namespace

// Out-of-core, the coarsest out-of-core level is solved in memory again: when that does not fit,
// the advice names the --inCoreRes that halves it once more (not one that changes nothing).
TEST(OutOfCoreMemory, CoarseSolveTooLargeNamesTheInCoreResThatHalvesIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
  TempDirectory files;
  WriteSparseGradients(files, 4000, 4000, 2);
  faults::RunOptions options;
  options.addressSpaceLimit = 800LL << 20;
  faults::RunResult result = faults::RunProgram(
      RELUMINE_PATH,
      {"--inX", files / "gx.int16", "--inY", files / "gy.int16", "--out", files / "out.png", "--width", "4000",
       "--height", "4000", "--inCoreRes", "4000", "--temp", files.path()},
      options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("The out-of-core solve, with its coarsest level of 4096 x 4032 in memory, needs "),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("use a smaller --inCoreRes (2031 or less)"), std::string::npos) << result.err;
  EXPECT_FALSE(faults::Exists(files / "out.png"));
}

// Under a tight address-space limit every buffer of the run counts (the level stores' blocks, the
// gradient sources', the threads' stacks, what the process holds already): an --inCoreRes that
// the refusal suggests then runs under the same limit, and where none would, none is suggested.
TEST(OutOfCoreMemory, SuggestedInCoreResRunsUnderTheSameLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
  TempDirectory files;
  WriteSparseGradients(files, 4000, 3000, 2);
  for (long long limitMB : {100, 200}) {
    SCOPED_TRACE(std::to_string(limitMB) + " MB");
    faults::RunOptions options;
    options.addressSpaceLimit = limitMB << 20;
    auto run = [&](const std::string& inCoreRes) {
      return faults::RunProgram(RELUMINE_PATH,
                                {"--inX", files / "gx.int16", "--inY", files / "gy.int16", "--out", files / "out.png",
                                 "--width", "4000", "--height", "3000", "--inCoreRes", inCoreRes, "--temp",
                                 files.path()},
                                options);
    };
    faults::RunResult refused = run("4000");
    ASSERT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    const std::string marker = "use a smaller --inCoreRes (";
    size_t at = refused.err.find(marker);
    if (at == std::string::npos) {
      EXPECT_NE(refused.err.find("no --inCoreRes makes it fit"), std::string::npos) << refused.err;
      continue;
    }
    std::string suggested = refused.err.substr(at + marker.size());
    suggested = suggested.substr(0, suggested.find(' '));
    faults::RunResult advised = run(suggested);
    EXPECT_EQ(advised.signal, 0);
    EXPECT_EQ(advised.status, 0) << "--inCoreRes " << suggested << ": " << advised.err;
  }
}
