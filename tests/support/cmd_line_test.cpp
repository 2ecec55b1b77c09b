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

  // The argv entries point into `tokens`, which this method holds by value, so they stay valid and
  // writable for the whole call. No program name is put in front: the first token is already an
  // option.
  void Parse(std::vector<std::string> tokens) {
    std::vector<char*> argv;
    for (auto& token : tokens) argv.push_back(token.data());
    cmdLineReadable* options[] = {&verbose, &iters, &quality, &width, &out, &inX, &average};
    // The count must match the entries of `options` above. The last argument turns the reports
    // about bad tokens off; ReportDescribesBadTokens passes true and reads them from stderr.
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

// An option whose value is missing must keep its default and stay unset, so a program testing
// `set` sees it as not given.
TEST(CmdLineParse, ValueOptionAtTheEndStaysUnset) {
  Table t;
  t.Parse({"--iters"});
  EXPECT_FALSE(t.iters.set);
  EXPECT_EQ(t.iters.value, 5);
}

TEST(CmdLineParse, FloatArrayNeedsAllItsValues) {
  Table t;
  // The triple is taken whole or not at all: with two numbers left, even the first of them is not
  // stored, and `values[0]` stays 0.
  t.Parse({"--iters", "3", "--average", "1", "2"});
  EXPECT_FALSE(t.average.set);
  EXPECT_EQ(t.average.values[0], 0.0f);
  EXPECT_EQ(t.iters.value, 3);

  Table u;
  // A leading dash does not stop a number from being a value, so -1e1 is read as -10. Parsing
  // resumes right after the third number, which is how --iters is still found.
  u.Parse({"--average", "0.25", "-1e1", "7", "--iters", "2"});
  ASSERT_TRUE(u.average.set);
  EXPECT_EQ(u.average.values[0], 0.25f);
  EXPECT_EQ(u.average.values[1], -10.0f);
  EXPECT_EQ(u.average.values[2], 7.0f);
  EXPECT_EQ(u.iters.value, 2);
}

TEST(CmdLineParse, StrayWordsAndSingleDashesAreSkipped) {
  Table t;
  // A single dash does not match `quality`, so its 3 becomes a stray word too. The lone -- is
  // skipped without ending the options, and --width comes last with no value, so it stays unset.
  t.Parse({"--verbose", "stray", "--iters", "7", "-quality", "3", "--", "--width"});
  EXPECT_TRUE(t.verbose.set);
  EXPECT_EQ(t.iters.value, 7);
  EXPECT_FALSE(t.quality.set);
  EXPECT_EQ(t.quality.value, 100);
  EXPECT_FALSE(t.width.set);
}

TEST(CmdLineParse, LastOccurrenceWinsAndNamesAreCaseSensitive) {
  Table t;
  // --Width matches nothing here, so its 9 is passed over as a stray word and does not reach
  // `width`.
  t.Parse({"--iters", "3", "--Width", "9", "--iters", "9", "--out", "a.png", "--out", "b.png"});
  EXPECT_EQ(t.iters.value, 9);
  EXPECT_FALSE(t.width.set);
  EXPECT_EQ(t.width.value, 0);
  EXPECT_EQ(t.out.value, "b.png");
}

TEST(CmdLineParse, ValuesAreTakenWhateverTheyLookLike) {
  Table t;
  // This parse gives --out the next token unseen, so --inX is used up as a file name and x.float
  // is left as a stray word. The checked parse refuses the same kind of input.
  t.Parse({"--out", "--inX", "x.float"});
  EXPECT_EQ(t.out.value, "--inX");
  EXPECT_FALSE(t.inX.set);
}

TEST(CmdLineInt, ConversionTable) {
  struct Case {
    const char* text;
    // Leading blanks and a sign are accepted and reading stops at the first character that cannot
    // continue the integer, so 85.7 gives 85 and +4x gives 4. Text without digits gives 0.
    int value;
  } cases[] = {{"85.7", 85}, {"  -12", -12}, {"+4x", 4}, {"word", 0}, {"", 0}};
  for (const Case& c : cases) {
    Table t;
    t.Parse({"--quality", c.text});
    // `set` is true even for text that held no number, so it tells that a value was given, not
    // that it could be converted.
    EXPECT_TRUE(t.quality.set) << c.text;
    EXPECT_EQ(t.quality.value, c.value) << c.text;
  }
}

TEST(CmdLineParse, ReportDescribesBadTokens) {
  cmdLineInt iters("iters", 5);
  // With one option in the table, the list of possible options at the end of the report is a
  // single line.
  cmdLineReadable* options[] = {&iters};
  std::string a = "stray", b = "--nope";
  char* argv[] = {a.data(), b.data()};
  testing::internal::CaptureStderr();
  cmdLineParse(2, argv, 1, options, true);
  std::string text = testing::internal::GetCapturedStderr();
  // The whole text is compared: a token without the two dashes gets a hint about them, while an
  // unknown name gets the list of options.
  EXPECT_EQ(text,
            "invalid option: stray\n  options must start with a '--'\n"
            "invalid option: --nope\npossible options are:\n  iters\n");
}

// The checked parse over a table like the programs': what it takes and the first mistake it names.
struct CheckedTable {
  cmdLineReadable noPad{"noPad"};
  cmdLineInt iters{"iters", 5};
  // Both bounds are inclusive: the tests below take 1 and 100 and refuse 101.
  cmdLineInt quality{"quality", 100, 1, 100};
  // A lower bound alone: 0 is refused with "at least 1", a message that names no upper limit.
  cmdLineInt threads{"threads", 3, 1};
  cmdLineString out{"out"};
  cmdLineFloatArray<3> average{"average"};

  // The same token handling as `Table::Parse`, but the outcome is returned so that a test can read
  // the problem text and the help and version flags.
  cmdLineOutcome Parse(std::vector<std::string> tokens) {
    std::vector<char*> argv;
    for (auto& token : tokens) argv.push_back(token.data());
    cmdLineReadable* options[] = {&noPad, &iters, &quality, &threads, &out, &average};
    return cmdLineParseChecked(static_cast<int>(argv.size()), argv.data(), 6, options);
  }
};

TEST(CmdLineParseChecked, WholeValuesAreTaken) {
  CheckedTable t;
  // Negative numbers, a plus sign and a lone dash as a file name all count as values here.
  // --quality is given twice, at each end of its range, and the later 100 must win.
  cmdLineOutcome outcome = t.Parse({"--iters", "-3", "--quality", "1", "--out", "-", "--average", "-1e1", "0.5", "+7",
                                    "--noPad", "--threads", "+2", "--quality", "100"});
  EXPECT_EQ(outcome.problem, "");
  EXPECT_FALSE(outcome.help || outcome.version);
  EXPECT_EQ(t.iters.value, -3);
  EXPECT_EQ(t.quality.value, 100);
  EXPECT_EQ(t.threads.value, 2);
  EXPECT_EQ(t.out.value, "-");
  EXPECT_TRUE(t.noPad.set && t.average.set);
  EXPECT_EQ(t.average.values[0], -10.0f);
  EXPECT_EQ(t.average.values[1], 0.5f);
  EXPECT_EQ(t.average.values[2], 7.0f);
}

TEST(CmdLineParseChecked, TheFirstMistakeIsNamed) {
  // Each row is one command line and the exact message it must give. 2147483648 is one past the
  // largest 32-bit int, and 3e40 is a valid number but too large for a float. The messages quote
  // the token unchanged, so " 7" leaves two spaces before the 7. In the row with --nopad, the bad
  // value of --iters comes later and must not be the one reported.
  struct Case {
    std::vector<std::string> tokens;
    const char* problem;
  } cases[] = {
      {{"--iters", "7x"}, "--iters needs a whole number, not 7x"},
      {{"--iters", " 7"}, "--iters needs a whole number, not  7"},
      {{"--iters", ""}, "--iters needs a whole number, not "},
      {{"--iters", "2147483648"}, "--iters is out of range: 2147483648"},
      {{"--iters"}, "--iters needs a value"},
      {{"--out", ""}, "--out needs a value"},
      {{"--out", "--iters", "3"}, "--out needs a value"},
      {{"--quality", "101"}, "--quality must be from 1 to 100: 101"},
      {{"--threads", "0"}, "--threads must be at least 1: 0"},
      {{"--average", "1", "2"}, "--average needs 3 numbers, not 2"},
      {{"--average", "1", "2", "--noPad"}, "--average needs 3 numbers, not 2"},
      {{"--average", "1", "2", "3", "4"}, "Unexpected argument 4 after --average 1 2 3"},
      {{"--average", "1", "inf", "3"}, "--average needs finite numbers, not inf"},
      {{"--average", "1", "2", "3e40"}, "--average needs finite numbers, not 3e40"},
      {{"--average", "0x", "2", "3"}, "--average needs numbers, not 0x"},
      {{"stray"}, "Unexpected argument stray: options start with --"},
      {{"--noPad", "-5"}, "Unexpected argument -5 after --noPad"},
      {{"--iters", "3", "--", "x"}, "Unknown option --"},
      {{"--nopad", "--iters", "x"}, "Unknown option --nopad (did you mean --noPad?)"},
      {{"-quality", "3"}, "Unknown option -quality (did you mean --quality?)"},
      {{"--qualty", "3"}, "Unknown option --qualty (did you mean --quality?)"},
      {{"--iter", "3"}, "Unknown option --iter (did you mean --iters?)"},
      {{"--avg", "1", "2", "3"}, "Unknown option --avg (did you mean --average?)"},
      {{"--hepl"}, "Unknown option --hepl (did you mean --help?)"},
      {{"--colour", "3"}, "Unknown option --colour"},
  };
  for (const Case& c : cases) {
    // A new table for each row, so that no value or `set` flag carries over from the row before.
    CheckedTable t;
    EXPECT_EQ(t.Parse(c.tokens).problem, c.problem) << c.tokens[0];
  }
}

TEST(CmdLineParseChecked, HelpAndVersionWinWhenTheyComeFirst) {
  CheckedTable a, b, c, d;
  // Parsing stops mattering once help is asked for: the unknown option after it does not take the
  // flag away.
  EXPECT_TRUE(a.Parse({"--iters", "3", "--help", "--nonsense"}).help);
  // The short form is accepted although other names with a single dash, such as -quality, are
  // refused.
  EXPECT_TRUE(b.Parse({"-h"}).help);
  EXPECT_TRUE(c.Parse({"--version", "x"}).version);
  // In the opposite order the mistake comes first, so it is the one reported and help stays false.
  cmdLineOutcome late = d.Parse({"--nonsense", "--help"});
  EXPECT_FALSE(late.help);
  EXPECT_EQ(late.problem, "Unknown option --nonsense");
}

TEST(MissingOptions, NamesThoseNotSetInOrder) {
  CheckedTable t;
  // The names follow the order of this argument list, which is the reverse of their order in the
  // table.
  EXPECT_EQ(MissingOptions({&t.out, &t.iters, &t.noPad}), "--out, --iters, --noPad");
  t.Parse({"--iters", "2", "--noPad"});
  EXPECT_EQ(MissingOptions({&t.out, &t.iters, &t.noPad}), "--out");
  // The table is the same throughout, and parsing again does not clear earlier `set` flags. Once
  // --out is given too, nothing is missing and the text is empty.
  t.Parse({"--out", "o.png"});
  EXPECT_EQ(MissingOptions({&t.out, &t.iters, &t.noPad}), "");
}

}  // namespace
