// relumine's command line as a user meets it: usage text, refused options and extensions.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <thread>

#include "e2e/program_runner.h"
#include "e2e/text_match.h"

namespace {

// Checks what relumine prints and returns when it does no solving: usage after missing options,
// help, version, and refusals of bad values. This text is a printf format with two open places,
// the iteration count and the thread count, which Usage fills with what the command line under
// test should lead to. The messages are compared whole, so a change of wording in the program has
// to be made here too.
const char* kUsage =
    "Usage " RELUMINE_PATH ":\n"
    "\t--inX <input X gradient>\n"
    "\t--inY <input Y gradient>\n"
    "\t--out <output image>\n"
    "\t--width <image width>\n"
    "\t--height <image height>\n"
    "\t[--average <average color>]\n"
    "\t[--iters <Gauss-Seidel iteration>=%d]\n"
    "\t[--minMGRes <minimum multigrid resolution>=64]\n"
    "\t[--inCoreRes <in-core solver resolution>=1024]\n"
    "\t[--temp <scratch directory for out-of-core data>]\n"
    "\t[--quality <output image quality>=100]\n"
    "\t[--depth <output sample depth: 8, 16 or float>=8]\n"
    "\t[--compression <output compression: none, lzw or deflate>]\n"
    "\t[--bigFile]\n"
    "\t[--noPad]\n"
    "\t[--wrap]\n"
    "\t[--verbose]\n"
    "\t[--progress]\n"
    "\t[--fullOOC]\n"
    "\t[--threads <solver threads>=%d]\n";

// The solver threads default to the number of processors, at most one per colour channel.
// The processors this process may use, which the child inherits.
int DefaultThreads() {
  cpu_set_t allowed;
  // The affinity mask can hold fewer processors than the machine has, for instance under taskset,
  // so the machine's total would be the wrong expectation there. If the mask cannot be read, 1 is
  // assumed.
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 1;
  return std::max(CPU_COUNT(&allowed), 1);
}

std::string Usage(int iters, int threads) {
  char text[2048];
  snprintf(text, sizeof text, kUsage, iters, threads);
  return text;
}

TEST(RelumineCommandLine, UsageAfterALineNamingWhatIsMissing) {
  struct Case {
    std::vector<std::string> arguments;
    // The values the usage text must show: an option given on the line replaces the default, so
    // --iters 7 prints 7 where the first case prints 5.
    int iters;
    int threads;
    const char* missing;
  } cases[] = {
      {{}, 5, DefaultThreads(), "Missing required options --inX, --inY, --out, --width, --height\n"},
      {{"--iters", "7", "--inX", "x.float", "--inY", "y.float", "--out", "o.png", "--width", "4"}, 7, DefaultThreads(),
       "Missing required option --height\n"},
      {{"--threads", "2", "--out", "o.png"}, 5, 2, "Missing required options --inX, --inY, --width, --height\n"},
  };
  for (const Case& c : cases) {
    ProgramResult result = RunProgram(RELUMINE_PATH, c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, Usage(c.iters, c.threads));
    EXPECT_EQ(result.err, c.missing);
  }
}

TEST(RelumineCommandLine, HelpAndVersionSucceed) {
  for (const char* help : {"--help", "-h"}) {
    // --iters comes before the help option and shows in the text as 9. Unlike the usage after
    // missing options, this goes with status 0 and an empty error stream.
    ProgramResult result = RunProgram(RELUMINE_PATH, {"--iters", "9", help});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, Usage(9, DefaultThreads()));
    EXPECT_EQ(result.err, "");
  }
  ProgramResult result = RunProgram(RELUMINE_PATH, {"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(ContainsPattern(result.out, "^relumine [0-9]+\\.[0-9]+\\.[0-9]+\n$")) << result.out;
  EXPECT_EQ(result.err, "");
}

TEST(RelumineCommandLine, RefusedRunsSayWhyAndExitWithOne) {
  // Complete apart from the gradient files, so that each case has one thing wrong. The test
  // creates no gradient files: the refusals must come before the inputs are opened.
  const std::vector<std::string> base = {"--out", "o.png", "--width", "8", "--height", "8"};
  struct Case {
    std::vector<std::string> extra;
    const char* message;
  } cases[] = {
      {{"--inX", "a.float", "--inY", "b.half"}, "Extensions on partials must be the same: a.float is float, b.half is half\n"},
      {{"--inX", "a.tif", "--inY", "b.TIF"}, "Unrecognized extension: tif in a.tif (supported: int16, int, half, float, double)\n"},
      {{"--inX", "a.float", "--inY", "b.float", "--degree", "3"}, "Only degree=2 is supported\n"},
      {{"--inX", "a.float", "--inY", "b.float", "--iters", "0"}, "Iterations must be at least 1: 0\n"},
      {{"--inX", "a.float", "--inY", "b.float", "--minMGRes", "0"}, "MinMGRes must be at least 1: 0\n"},
      {{"--inX", "a.float", "--inY", "b.float", "--width", "0"}, "Image size must be at least 1 x 1: 0 x 8\n"},
      {{"--inX", "a.float", "--inY", "b.float", "--width", "7", "--wrap"},
       "--wrap needs an image at least 8 pixels wide: 7\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = base;
    // The extras go last because a repeated option overrides the earlier one: --width 0 after
    // --width 8 is reported as 0 x 8.
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    ProgramResult result = RunProgram(RELUMINE_PATH, arguments);
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
