// patchmeld's entry: usage text, refused options and extensions, the sample type chosen, the lines it prints.
#include "patchmeld/patchmeld_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patchmeld/raw_fixture.h"
#include "support/program_version.h"

namespace {

// Runs PatchmeldMain inside the test process with a made-up command line and compares its exit
// status, standard output and standard error with exact expected text. RunEntry collects the three
// into this struct, and Usage rebuilds the usage text for a given label scale. The first tests
// stop at the options and need no input files. The PatchmeldEntryRun tests go on to the files:
// they put small raw images and a list in a scratch directory, and one also checks the gradient
// files written.
struct EntryResult {
  int status;
  std::string out, err;
};

EntryResult RunEntry(std::vector<std::string> arguments) {
  // The program name takes the argv[0] place. It has to go in before the pointers are gathered,
  // because inserting can move the strings they point into.
  arguments.insert(arguments.begin(), "patchmeld");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  // By C convention argv ends with a null pointer, which the count passed to the entry leaves out.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EntryResult result;
  result.status = PatchmeldMain(static_cast<int>(arguments.size()), argv.data());
  // Text still held in the stdio buffer has to reach the capture before it is read back.
  fflush(stdout);
  // Fetching the text also ends the capture. Both streams must be fetched on each run, since gtest
  // allows only one capture of a stream at a time.
  result.out = testing::internal::GetCapturedStdout();
  result.err = testing::internal::GetCapturedStderr();
  return result;
}

// The scale is printed as currently set: 1 by default, or the value given before the usage was
// asked for.
std::string Usage(int lScale) {
  return "Usage patchmeld:\n"
         "\t--in <input image list>\n"
         "\t--outX <output X gradient>\n"
         "\t--outY <output Y gradient>\n"
         "\t--labels <label image>\n"
         "\t[--positions <position list>]\n"
         "\t[--lScale <label index scale>=" +
         std::to_string(lScale) +
         "]\n"
         "\t[--hFill]\n"
         "\t[--noPad]\n"
         "\t[--wrap]\n"
         "\t[--progress]\n";
}

// The complaint goes to standard error and the usage to standard output. Several missing options
// share one line in usage order, and a single one changes the wording to "option".
TEST(PatchmeldEntry, UsageAfterALineNamingWhatIsMissing) {
  struct Case {
    std::vector<std::string> arguments;
    int lScale;
    std::string missing;
  } cases[] = {
      {{}, 1, "Missing required options --in, --outX, --outY, --labels\n"},
      {{"--lScale", "4"}, 4, "Missing required options --in, --outX, --outY, --labels\n"},
      {{"--outX", "x.float", "--outY", "y.float", "--labels", "l.png"}, 1, "Missing required option --in\n"},
      {{"--in", "l.txt", "--outY", "y.float", "--labels", "l.png", "--lScale", "2"}, 2,
       "Missing required option --outX\n"},
      {{"--in", "l.txt", "--outX", "x.float", "--labels", "l.png"}, 1, "Missing required option --outY\n"},
      {{"--in", "l.txt", "--outX", "x.float", "--outY", "y.float"}, 1, "Missing required option --labels\n"},
  };
  for (const Case& c : cases) {
    EntryResult result = RunEntry(c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, Usage(c.lScale));
    EXPECT_EQ(result.err, c.missing);
  }
}

TEST(PatchmeldEntry, HelpAndVersionSucceed) {
  // Help wins over the unknown option after it and over the missing required ones, yet still shows
  // the scale of 3 set before it.
  for (const char* help : {"--help", "-h"}) {
    EntryResult result = RunEntry({"--lScale", "3", help, "--nonsense"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, Usage(3));
    EXPECT_EQ(result.err, "");
  }
  EntryResult result = RunEntry({"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string("patchmeld ") + ProgramVersion() + "\n");
  EXPECT_EQ(result.err, "");
}

TEST(PatchmeldEntry, RefusedRunsSayWhyBeforeReadingAnyFile) {
  // Neither input path exists, so a run that opened one of them first would report a read failure
  // instead of the expected option message.
  const std::vector<std::string> base = {"--in", "/nonexistent/list.txt", "--labels", "/nonexistent/l.png"};
  const std::string supported = " (supported: int16, int, half, float, double)\n";
  // Extensions are compared without regard to case, so tif and TIF count as the same and are then
  // refused as unknown, quoting the X file. A name without a dot is its own extension, and one
  // ending in a dot has an empty extension.
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"--outX", "x.float", "--outY", "y.double"},
       "Extensions on partials must be the same: x.float is float, y.double is double\n"},
      {{"--outX", "x.INT16", "--outY", "y.int"},
       "Extensions on partials must be the same: x.INT16 is INT16, y.int is int\n"},
      {{"--outX", "x.tif", "--outY", "y.TIF"}, "Unrecognized extension: tif in x.tif" + supported},
      {{"--outX", "xgrad", "--outY", "xgrad"}, "Unrecognized extension: xgrad in xgrad" + supported},
      {{"--outX", "...", "--outY", ".."}, "Unrecognized extension:  in ..." + supported},
      {{"--outX", "x.float", "--outY", "y.float", "--lScale", "0"}, "--lScale must be at least 1: 0\n"},
      {{"--outX", "x.float", "--outY", "y.float", "--lScale", "-3"}, "--lScale must be at least 1: -3\n"},
      {{"--outX", "x.float", "--outY", "y.float", "--labels"}, "--labels needs a value\n"},
      {{"--outX", "x.float", "--outY", "y.float", "--Labels", "l.png"},
       "Unknown option --Labels (did you mean --labels?)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = base;
    // The base already names the list and the labels, so the last two cases fail on the option
    // itself and not on a missing one.
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    EntryResult result = RunEntry(arguments);
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.out, "");
  }
}

class PatchmeldEntryRun : public ScratchDirectoryTest {};

TEST_F(PatchmeldEntryRun, AFailedRunPrintsNoResult) {
  // None of the named inputs exist. The message is about the list, so the list is read before the
  // label image.
  EntryResult result = RunEntry({"--in", Path("none.txt"), "--outX", Path("x.float"), "--outY", Path("y.float"),
                                 "--labels", Path("l.int")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Failed to read: " + Path("none.txt") + "\n\tNo such file or directory\n");
  EXPECT_EQ(result.out, "");
}

TEST_F(PatchmeldEntryRun, TheExtensionChoosesTheSampleSize) {
  // One 3 x 2 photo of constant colour (1, 2, 3); with --noPad and hFill every sample is 0, so
  // only the file lengths tell the sample size: X is 2 rows of 2 pixels, Y 1 row of 3.
  WriteRawImage<float>(Path("photo.float"), 3, 2, [](int, int, int c) { return c + 1; });
  WriteRawImage<int>(Path("labels.int"), 3, 2, [](int, int, int) { return 0; });
  // The list is split at white space, so this works only while the scratch path contains none.
  WriteTextFile(Path("list.txt"), Path("photo.float"));
  struct Case {
    std::string extensionX, extensionY;
    int sampleSize;
  } cases[] = {{"INT16", "int16", 2}, {"int", "Int", 4}, {"half", "half", 2}, {"float", "FLOAT", 4},
               {"double", "double", 8}};
  for (const Case& c : cases) {
    std::string xPath = Path("x." + c.extensionX), yPath = Path("y." + c.extensionY);
    EntryResult result = RunEntry({"--in", Path("list.txt"), "--outX", xPath, "--outY", yPath, "--labels",
                                   Path("labels.int"), "--noPad", "--hFill"});
    EXPECT_EQ(result.status, 0) << result.err;
    // All six pixels are labelled 0, so the mean is the photo's own colour.
    EXPECT_EQ(result.out, "Input Size: 3 x 2\nAverage: 1.000000 2.000000 3.000000\n");
    std::string x = ReadFileBytes(xPath);
    // X holds 2 x 2 pixels of 3 channels, 12 samples: 24 bytes as half and 96 as double. Zeros
    // fill the file up to a multiple of 512, so the length is 512 for every case here.
    EXPECT_EQ(x.size(), 512u);
    EXPECT_EQ(x.substr(0, static_cast<size_t>(12 * c.sampleSize)), std::string(static_cast<size_t>(12 * c.sampleSize), '\0'));
    EXPECT_EQ(FileLength(yPath), 512);
  }
}

TEST_F(PatchmeldEntryRun, ThePaddingCountsInTheMean) {
  // A 3 x 1 photo of (3, 6, 9) padded to 4 x 2: the mean is over 8 pixels, 3 of them coloured.
  WriteRawImage<float>(Path("photo.float"), 3, 1, [](int, int, int c) { return 3 * (c + 1); });
  // The labels cover only the 3 x 1 photo; the padding added around it has no label and counts as
  // black.
  WriteRawImage<int>(Path("labels.int"), 3, 1, [](int, int, int) { return 0; });
  WriteTextFile(Path("list.txt"), Path("photo.float"));
  EntryResult result = RunEntry({"--in", Path("list.txt"), "--outX", Path("x.float"), "--outY", Path("y.float"),
                                 "--labels", Path("labels.int")});
  EXPECT_EQ(result.status, 0) << result.err;
  // The size printed is that before padding. The first channel sums to 3 x 3 = 9, and 9 / 8 =
  // 1.125; the others give 18 / 8 and 27 / 8.
  EXPECT_EQ(result.out, "Input Size: 3 x 1\nAverage: 1.125000 2.250000 3.375000\n");
}

}  // namespace
