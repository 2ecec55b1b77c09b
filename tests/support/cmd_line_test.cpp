// The option parser: what each kind reads, and the consequences the programs rely on.
#include "support/cmd_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A small table like the programs': a flag, two integers, a string and a float triple.
struct Table {
  cmdLineReadable verbose{"verbose"};
  cmdLineInt iters{"iters", 5};
  cmdLineInt quality{"quality", 100};
  cmdLineInt width{"width"};
  cmdLineString out{"out"};
  cmdLineString inX{"inX"};
  cmdLineFloatArray<3> average{"average"};

  void Parse(std::vector<std::string> tokens) {
    std::vector<char*> argv;
    for (auto& token : tokens) argv.push_back(token.data());
    cmdLineReadable* options[] = {&verbose, &iters, &quality, &width, &out, &inX, &average};
    cmdLineParse(static_cast<int>(argv.size()), argv.data(), 7, options, false);
  }
};

TEST(CmdLineParse, NoArgumentsLeavesDefaults) {
  Table t;
  t.Parse({});
  EXPECT_FALSE(t.verbose.set || t.iters.set || t.out.set || t.average.set);
  EXPECT_EQ(t.iters.value, 5);
  EXPECT_EQ(t.width.value, 0);
  EXPECT_EQ(t.quality.value, 100);
}

TEST(CmdLineParse, ValueOptionAtTheEndStaysUnset) {
  Table t;
  t.Parse({"--iters"});
  EXPECT_FALSE(t.iters.set);
  EXPECT_EQ(t.iters.value, 5);
}

TEST(CmdLineParse, FloatArrayNeedsAllItsValues) {
  Table t;
  t.Parse({"--iters", "3", "--average", "1", "2"});
  EXPECT_FALSE(t.average.set);
  EXPECT_EQ(t.average.values[0], 0.0f);
  EXPECT_EQ(t.iters.value, 3);

  Table u;
  u.Parse({"--average", "0.25", "-1e1", "7", "--iters", "2"});
  ASSERT_TRUE(u.average.set);
  EXPECT_EQ(u.average.values[0], 0.25f);
  EXPECT_EQ(u.average.values[1], -10.0f);
  EXPECT_EQ(u.average.values[2], 7.0f);
  EXPECT_EQ(u.iters.value, 2);
}

TEST(CmdLineParse, StrayWordsAndSingleDashesAreSkipped) {
  Table t;
  t.Parse({"--verbose", "stray", "--iters", "7", "-quality", "3", "--", "--width"});
  EXPECT_TRUE(t.verbose.set);
  EXPECT_EQ(t.iters.value, 7);
  EXPECT_FALSE(t.quality.set);
  EXPECT_EQ(t.quality.value, 100);
  EXPECT_FALSE(t.width.set);
}

TEST(CmdLineParse, LastOccurrenceWinsAndNamesAreCaseSensitive) {
  Table t;
  t.Parse({"--iters", "3", "--Width", "9", "--iters", "9", "--out", "a.png", "--out", "b.png"});
  EXPECT_EQ(t.iters.value, 9);
  EXPECT_FALSE(t.width.set);
  EXPECT_EQ(t.width.value, 0);
  EXPECT_EQ(t.out.value, "b.png");
}

TEST(CmdLineParse, ValuesAreTakenWhateverTheyLookLike) {
  Table t;
  t.Parse({"--out", "--inX", "x.float"});
  EXPECT_EQ(t.out.value, "--inX");
  EXPECT_FALSE(t.inX.set);
}

TEST(CmdLineInt, ConversionTable) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"85.7", 85}, {"  -12", -12}, {"+4x", 4}, {"word", 0}, {"", 0}};
  for (const Case& c : cases) {
    Table t;
    t.Parse({"--quality", c.text});
    EXPECT_TRUE(t.quality.set) << c.text;
    EXPECT_EQ(t.quality.value, c.value) << c.text;
  }
}

TEST(CmdLineParse, ReportDescribesBadTokens) {
  cmdLineInt iters("iters", 5);
  cmdLineReadable* options[] = {&iters};
  std::string a = "stray", b = "--nope";
  char* argv[] = {a.data(), b.data()};
  testing::internal::CaptureStderr();
  cmdLineParse(2, argv, 1, options, true);
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text,
            "invalid option: stray\n  options must start with a '--'\n"
            "invalid option: --nope\npossible options are:\n  iters\n");
}

}  // namespace
