// Mistakes a user makes on either command line: each is refused, or warned of, in one line, and a failed run prints no result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/program_runner.h"
#include "e2e/text_match.h"
#include "patchmeld/raw_fixture.h"

namespace {

// Runs the two programs on small made-up images and checks exit status, standard error and
// standard output. A table drives the main test: each row's extra arguments go after a command
// line that works, and its pattern is matched against standard error. SetUp writes the files the
// rows name and runs patchmeld once to make relumine's inputs, so when that run fails no test body
// starts. The other tests check that the plain command lines give no message and that help and
// version go to standard output.
enum Program { kPatchmeld, kRelumine };

// One row of the table. The text in `what` serves only to name the row when a check fails.
struct Mistake {
  const char* what;
  Program program;
  // Added to a command line that works; a later occurrence of an option overrides the earlier.
  std::vector<std::string> extra;
  // The expected exit status: 1 where the run is refused, 0 where it goes on after a warning.
  int status;
  // The one line on standard error (POSIX extended expression, anchored by the test), followed
  // for a system failure by a tab and the system's text.
  std::string line;
};

// Rises by 3 a column and 5 a row, so that photo a has gradients in both directions: channel 0
// runs from 40 at (0, 0) to 40 + 15 + 15 = 70 at (5, 3).
double Ramp(int x, int y, int c) { return 40 + 10 * c + 3 * x + 5 * y; }
// The same value at every pixel of a channel, so that neighbours inside photo b do not differ.
double Flat(int, int, int c) { return 90 + 20 * c; }

// A 6 x 4 job: photo a covers all of it, photo b its right half; the labels take a on the left
// and b on the right. Its gradients, as patchmeld writes them, are the input of relumine.
class CommandLineMistakes : public ScratchDirectoryTest {
 protected:
  // The order matters: patchmeld reads the images and lists written above its run, and the
  // gradient files can be cut to length only after it has written them.
  void SetUp() override {
    ScratchDirectoryTest::SetUp();
    WriteRawImage<float>(Path("a.float"), 6, 4, Ramp);
    // Three columns wide and placed at 3, 0 by positions.txt, so it covers columns 3 to 5.
    WriteRawImage<float>(Path("b.float"), 3, 4, Flat);
    // A label is the photo's place in list.txt, counted from 0: columns 0 to 2 take a.float,
    // columns 3 to 5 take b.float.
    WriteRawImage<int>(Path("labels.int"), 6, 4, [](int x, int, int) { return x < 3 ? 0 : 1; });
    // Pixel (4, 2) names no photo; column 2 of row 0 names b, which lies right of it.
    WriteRawImage<int>(Path("holes.int"), 6, 4, [](int x, int y, int) { return x == 4 && y == 2 ? 7 : (x < 3 && !(x == 2 && y == 0) ? 0 : 1); });
    // Two columns wider than the photos. Columns 6 and 7 name photo 1, which ends at column 5, so
    // 2 x 4 = 8 pixels are uncovered, the first at (6, 0): the numbers the warning must give.
    WriteRawImage<int>(Path("wide.int"), 8, 4, [](int x, int, int) { return x < 3 ? 0 : 1; });
    // The comment and the blank line belong to the working job, so every patchmeld run that reads
    // this list also checks that they are skipped.
    WriteTextFile(Path("list.txt"), "# the two shots\na.float\n\nb.float\n");
    WriteTextFile(Path("positions.txt"), "# x y\n0 0\n\n3 0\n");
    // One pair for the two photos of list.txt; long.txt below has three.
    WriteTextFile(Path("short.txt"), "0 0\n");
    WriteTextFile(Path("long.txt"), "0 0\n3 0\n1 1\n");
    WriteTextFile(Path("fraction.txt"), "0 0\n200.5 0\n");
    WriteTextFile(Path("commas.txt"), "# x, y\n0,0\n3,0\n");
    WriteTextFile(Path("triple.txt"), "0 0 0\n3 0\n");
    WriteTextFile(Path("gif_list.txt"), "a.float\nphoto.gif\n");
    // The file exists, so the row that lists it gets the message about the extension and not one
    // about a failed open.
    WriteTextFile(Path("photo.gif"), "GIF89a");
    WriteTextFile(Path("a_file"), "not a directory");
    ProgramResult made = RunProgram(PATCHMELD_PATH, PatchmeldBase(), dir);
    ASSERT_EQ(made.status, 0) << made.err;
    // The same gradients without the padding to 512 bytes: 5 rows of 5 pixels and 4 rows of 7.
    ASSERT_EQ(truncate(Path("x.float").c_str(), 5 * 6 * 12), 0);
    // 28 pixels of three 4-byte floats make 336 bytes; x.float keeps 30 pixels, 360 bytes. The
    // exact lengths matter to the row with --width 5: its 300 bytes and the true 360 both pad to
    // 512, so padded files of the two shapes would have the same length.
    ASSERT_EQ(truncate(Path("y.float").c_str(), 4 * 7 * 12), 0);
  }
  // Run replaces elements 7 and 9, the values of --outX and --outY, by their index: an argument
  // added or moved here must be matched there.
  static std::vector<std::string> PatchmeldBase() {
    return {"--in", "list.txt", "--positions", "positions.txt", "--labels", "labels.int", "--outX", "x.float",
            "--outY", "y.float"};
  }
  // Must end with --height 4, because the row with the stray word expects to be told that it comes
  // after those two arguments.
  static std::vector<std::string> RelumineBase() {
    return {"--inX", "x.float", "--inY", "y.float", "--out", "out.png", "--width", "6", "--height", "4"};
  }
  // Builds the full command line for a row from its program's base and runs it in the scratch
  // directory, which all rows share.
  ProgramResult Run(const Mistake& mistake) {
    std::vector<std::string> arguments = mistake.program == kPatchmeld ? PatchmeldBase() : RelumineBase();
    if (mistake.program == kPatchmeld) {
      // The gradients of the run under test go elsewhere: relumine's inputs stay as they are.
      arguments[7] = "gx.float";
      arguments[9] = "gy.float";
    }
    // At the end, so that a row can also leave an option without its value as the last argument,
    // as the one with --lScale does.
    arguments.insert(arguments.end(), mistake.extra.begin(), mistake.extra.end());
    return RunProgram(mistake.program == kPatchmeld ? PATCHMELD_PATH : RELUMINE_PATH, arguments, dir);
  }
};

// The parentheses are escaped because the text becomes part of a regular expression, where bare
// ones would form a group. Both programs must list the types in this order.
const char* kGradientTypes = "\\(supported: int16, int, half, float, double\\)";

// Covers refusals with status 1 and, in the last rows, runs that finish with status 0 after a
// warning. A new row needs only its arguments and the expected text; files it reads must be
// written in SetUp.
TEST_F(CommandLineMistakes, EachIsToldInOneLine) {
  // What photos may be, as opposed to the gradient types above: image formats as well as raw ones.
  const std::string inputTypes = "\\(supported: jpeg, jpg, wdp, png, tif, tiff, int, int16, half, float, double\\)";
  // Some values sit just past a limit: 1e39 fits a double but not a float (about 3.4e38), and
  // 99999999999 exceeds the int maximum 2147483647. The row with --nopad and --hfill holds two
  // unknown options and expects only the first to be told. In holes.int, label 7 at (4, 2) is
  // beyond the two photos, while (2, 0) names photo 1, which starts at column 3; hence one pixel
  // in each of the two warnings.
  const Mistake mistakes[] = {
      // Options that do not exist, and the option meant.
      {"misspelled average", kRelumine, {"--avg", "149.5", "113.5", "98.5"}, 1,
       "Unknown option --avg \\(did you mean --average\\?\\)"},
      {"iters without s", kRelumine, {"--iter", "0"}, 1, "Unknown option --iter \\(did you mean --iters\\?\\)"},
      {"wrong case", kPatchmeld, {"--nopad", "--hfill"}, 1, "Unknown option --nopad \\(did you mean --noPad\\?\\)"},
      {"one dash", kRelumine, {"-iters", "3"}, 1, "Unknown option -iters \\(did you mean --iters\\?\\)"},
      {"nothing close", kPatchmeld, {"--noPad", "--foo", "3"}, 1, "Unknown option --foo"},
      {"stray word first", kRelumine, {"--inX"}, 1, "--inX needs a value"},
      {"value of a flag", kPatchmeld, {"--noPad", "3"}, 1, "Unexpected argument 3 after --noPad"},
      {"stray word", kRelumine, {"width"}, 1, "Unexpected argument width after --height 4"},
      // Values read whole.
      {"trailing unit", kRelumine, {"--width", "512px"}, 1, "--width needs a whole number, not 512px"},
      {"a word", kRelumine, {"--width", "abc"}, 1, "--width needs a whole number, not abc"},
      {"a fraction", kRelumine, {"--iters", "2.5"}, 1, "--iters needs a whole number, not 2\\.5"},
      {"beyond int", kRelumine, {"--height", "99999999999"}, 1, "--height is out of range: 99999999999"},
      {"value missing at the end", kPatchmeld, {"--lScale"}, 1, "--lScale needs a value"},
      {"value missing before an option", kRelumine, {"--out", "--noPad"}, 1, "--out needs a value"},
      {"two averages", kRelumine, {"--average", "100", "100"}, 1, "--average needs 3 numbers, not 2"},
      {"two averages, then an option", kRelumine, {"--average", "100", "100", "--noPad"}, 1,
       "--average needs 3 numbers, not 2"},
      {"four averages", kRelumine, {"--average", "1", "2", "3", "4"}, 1, "Unexpected argument 4 after --average 1 2 3"},
      {"not a number", kRelumine, {"--average", "nan", "1", "2"}, 1, "--average needs finite numbers, not nan"},
      {"infinite", kRelumine, {"--average", "1", "-inf", "2"}, 1, "--average needs finite numbers, not -inf"},
      {"beyond float", kRelumine, {"--average", "1", "2", "1e39"}, 1, "--average needs finite numbers, not 1e39"},
      {"average with a comma", kRelumine, {"--average", "1,", "2", "3"}, 1, "--average needs numbers, not 1,"},
      // Out of range is refused, not clamped.
      {"negative threads", kRelumine, {"--threads", "-7"}, 1, "--threads must be at least 1: -7"},
      {"no threads", kRelumine, {"--threads", "0"}, 1, "--threads must be at least 1: 0"},
      {"quality above", kRelumine, {"--quality", "500"}, 1, "--quality must be from 1 to 100: 500"},
      {"quality below", kRelumine, {"--quality", "0"}, 1, "--quality must be from 1 to 100: 0"},
      {"label scale 0", kPatchmeld, {"--lScale", "0"}, 1, "--lScale must be at least 1: 0"},
      {"iterations 0", kRelumine, {"--iters", "0"}, 1, "Iterations must be at least 1: 0"},
      {"minimum resolution 0", kRelumine, {"--minMGRes", "0"}, 1, "MinMGRes must be at least 1: 0"},
      // Scratch directory.
      {"temp missing", kRelumine, {"--temp", "/nonexistent"}, 1,
       "--temp /nonexistent is not a writable directory\n\tNo such file or directory"},
      {"temp a file", kRelumine, {"--temp", "a_file"}, 1, "--temp a_file is not a writable directory\n\tNot a directory"},
      // Lists.
      {"missing list", kPatchmeld, {"--in", "nothing.txt"}, 1, "Failed to read: nothing.txt\n\tNo such file or directory"},
      {"missing positions", kPatchmeld, {"--positions", "nowhere.txt"}, 1, "Failed to read: nowhere.txt\n\tNo such file or directory"},
      {"too few positions", kPatchmeld, {"--positions", "short.txt"}, 1, "Too few positions in short.txt: 1 pairs for 2 images"},
      {"too many positions", kPatchmeld, {"--positions", "long.txt"}, 1, "Too many positions in long.txt: 3 pairs for 2 images"},
      {"fractional position", kPatchmeld, {"--positions", "fraction.txt"}, 1,
       "Bad position in fraction.txt line 2: \"200\\.5 0\" \\(want two whole numbers: x y\\)"},
      {"commas", kPatchmeld, {"--positions", "commas.txt"}, 1,
       "Bad position in commas.txt line 2: \"0,0\" \\(want two whole numbers: x y\\)"},
      {"three numbers", kPatchmeld, {"--positions", "triple.txt"}, 1,
       "Bad position in triple.txt line 1: \"0 0 0\" \\(want two whole numbers: x y\\)"},
      // Extensions, with what would have worked.
      {"gradient types differ", kPatchmeld, {"--outY", "gy.double"}, 1,
       "Extensions on partials must be the same: gx.float is float, gy.double is double"},
      {"gradient type unknown", kPatchmeld, {"--outX", "gx.gradient", "--outY", "gy.gradient"}, 1,
       std::string("Unrecognized extension: gradient in gx.gradient ") + kGradientTypes},
      {"raw gradients", kRelumine, {"--inX", "x.raw", "--inY", "y.raw"}, 1,
       std::string("Unrecognized extension: raw in x.raw ") + kGradientTypes},
      {"one gradient file twice", kPatchmeld, {"--outX", "g.float", "--outY", "./g.float"}, 1,
       "The X and Y gradient files must differ: g.float"},
      {"gif photo", kPatchmeld, {"--in", "gif_list.txt"}, 1,
       "Unsupported input file extension: gif in photo.gif " + inputTypes},
      {"gif output", kRelumine, {"--out", "out.gif"}, 1,
       "Unsupported output file extension: gif in out.gif \\(supported: jpg, jpeg, wdp, bmp, png, tif, tiff, int, int16, "
       "half, float, double\\)"},
      // A shape the files do not have, even when the difference hides in the padding.
      {"width one less", kRelumine, {"--width", "5"}, 1,
       "Gradient file x.float holds 360 bytes, but 5 rows of 5 pixels need 300 \\(512 padded\\): check --width, "
       "--height, --noPad and --wrap"},
      {"missing gradient file", kRelumine, {"--inY", "nothing.float"}, 1,
       "Failed to open: nothing.float\n\tNo such file or directory"},
      // Runs that go on, warned.
      {"unlabelled and uncovered pixels", kPatchmeld, {"--labels", "holes.int"}, 0,
       "Warning: 1 pixels of holes.int name no photo \\(the first at 4, 2\\): they are black in the composite\n"
       "Warning: 1 pixels of holes.int name a photo that does not cover them \\(the first, at 2, 0, names photo 1, "
       "b.float\\): they are black in the composite"},
      {"unlabelled pixels with hFill", kPatchmeld, {"--labels", "holes.int", "--hFill"}, 0,
       "Warning: 1 pixels of holes.int name no photo \\(the first at 4, 2\\): they get no gradients and are filled "
       "in smoothly\n"
       "Warning: 1 pixels of holes.int name a photo that does not cover them \\(the first, at 2, 0, names photo 1, "
       "b.float\\): they are black in the composite"},
      {"labels wider than the photos", kPatchmeld, {"--labels", "wide.int"}, 0,
       "Warning: the label image wide.int is 8 x 4, but the photos extend over 6 x 4 \\(from 0, 0 to 6, 4\\)\n"
       "Warning: 8 pixels of wide.int name a photo that does not cover them \\(the first, at 6, 0, names photo 1, "
       "b.float\\): they are black in the composite"},
  };
  for (const Mistake& mistake : mistakes) {
    // All rows run in one test body, so a failure would not otherwise tell which row it belongs
    // to.
    SCOPED_TRACE(mistake.what);
    ProgramResult result = Run(mistake);
    // The checks are EXPECT and not ASSERT, so that one failing row does not keep the later ones
    // from running.
    EXPECT_EQ(result.status, mistake.status) << result.err;
    // The anchors and the newline tie the row's text to both ends of standard error. An
    // alternative written with a bare | in a row would need a group, or each anchor would hold for
    // one branch only.
    EXPECT_TRUE(ContainsPattern(result.err, "^" + mistake.line + "\n$")) << result.err;
    // A failed run prints nothing on standard output, so no script takes its output for a result.
    if (mistake.status != 0) EXPECT_EQ(result.out, "");
    else EXPECT_TRUE(ContainsPattern(result.out, "^Input Size: [0-9]+ x 4\nAverage: [0-9. ]+\n$")) << result.out;
  }
}

// The baseline of the table: with nothing added, both programs leave standard error empty, so a
// message seen there comes from the row's extra arguments.
TEST_F(CommandLineMistakes, NoMistakeNoMessage) {
  // This run writes x.float and y.float again under their own names, so the cut made in SetUp is
  // repeated before relumine reads them.
  ProgramResult patchmeld = RunProgram(PATCHMELD_PATH, PatchmeldBase(), dir);
  EXPECT_EQ(patchmeld.status, 0);
  EXPECT_EQ(patchmeld.err, "");
  // The unpadded files are the exact length of their shape.
  ASSERT_EQ(truncate(Path("x.float").c_str(), 5 * 6 * 12), 0);
  ASSERT_EQ(truncate(Path("y.float").c_str(), 4 * 7 * 12), 0);
  ProgramResult relumine = RunProgram(RELUMINE_PATH, RelumineBase(), dir);
  EXPECT_EQ(relumine.status, 0);
  EXPECT_EQ(relumine.err, "");
  // 24 pixels are far below a million, hence the 0. Only the last line is fixed; the pattern
  // leaves open what comes before it.
  EXPECT_TRUE(ContainsPattern(relumine.out, "\nImage Size: 6 x 4 = 0 MPixels\n$")) << relumine.out;
}

// Each request stands alone on the command line, so it must succeed without any of the arguments a
// normal run is given.
TEST_F(CommandLineMistakes, HelpAndVersionOnStandardOutput) {
  for (const char* program : {PATCHMELD_PATH, RELUMINE_PATH}) {
    for (const char* help : {"--help", "-h"}) {
      ProgramResult result = RunProgram(program, {help});
      EXPECT_EQ(result.status, 0) << program;
      // The usage text must name the program by the path it was started with, and go straight on
      // to an indented option.
      EXPECT_TRUE(ContainsPattern(result.out, std::string("^Usage ") + program + ":\n\t--")) << result.out;
      EXPECT_EQ(result.err, "");
    }
    ProgramResult version = RunProgram(program, {"--version"});
    EXPECT_EQ(version.status, 0);
    // Either name is accepted for either program, and any three-part number, so a new version
    // needs no change here.
    EXPECT_TRUE(ContainsPattern(version.out, "^(patchmeld|relumine) [0-9]+\\.[0-9]+\\.[0-9]+\n$")) << version.out;
    EXPECT_EQ(version.err, "");
  }
}

}  // namespace
