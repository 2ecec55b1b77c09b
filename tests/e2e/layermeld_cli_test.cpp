// layermeld's command line: every mistake refused in one line with nothing left behind, help and version, opaque layers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/program_runner.h"
#include "e2e/text_match.h"
#include "image/image_factory.h"
#include "patchmeld/raw_fixture.h"

namespace {

// A width x height PNG, RGBA when `alpha` is given, of a ramp; its mean line on standard output is dropped.
void WritePNG(const std::string& path, int width, int height, double (*alpha)(int x, int y)) {
  testing::internal::CaptureStdout();
  {
    std::unique_ptr<StreamingGrid> writer = alpha ? OpenOutputImageWithAlpha(OutputImageOptions{}, path.c_str(), width, height)
                                                  : OpenOutputImage(100, path.c_str(), width, height);
    ASSERT_TRUE(writer) << path;
    for (int y = 0; y < height; y++) {
      float* row = static_cast<float*>((*writer)[y]);
      for (int x = 0; x < width; x++) {
        for (int c = 0; c < 3; c++) row[c * width + x] = static_cast<float>(60 + 20 * c + 5 * x + 3 * y);
        if (alpha) row[3 * width + x] = static_cast<float>(alpha(x, y));
      }
      writer->advance();
    }
  }
  testing::internal::GetCapturedStdout();
}

struct Mistake {
  const char* what;
  std::vector<std::string> arguments;
  // The one line on standard error (POSIX extended expression, anchored by the test), followed
  // for a system failure by a tab and the system's text.
  std::string line;
};

// Two 8 x 6 layers 4 columns apart, the second transparent on its left quarter; an RGB layer; a
// layer with no covered pixel; a label image of the wrong size.
class LayermeldCommandLine : public ScratchDirectoryTest {
 protected:
  void SetUp() override {
    ScratchDirectoryTest::SetUp();
    WritePNG(Path("a.png"), 8, 6, [](int, int) { return 255.0; });
    WritePNG(Path("b.png"), 8, 6, [](int x, int) { return x < 2 ? 0.0 : 255.0; });
    WritePNG(Path("rgb.png"), 12, 6, nullptr);
    WritePNG(Path("clear.png"), 8, 6, [](int, int) { return 0.0; });
    WritePNG(Path("small.png"), 3, 2, [](int, int) { return 255.0; });
    WriteTextFile(Path("positions.txt"), "0 0\n4 0\n");
    WriteTextFile(Path("short.txt"), "0 0\n");
    WriteTextFile(Path("bad.txt"), "0 0\n4,0\n");
    WriteTextFile(Path("a_file"), "not a directory");
  }
  ProgramResult Run(const std::vector<std::string>& arguments) { return RunProgram(LAYERMELD_PATH, arguments, dir); }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    FILE* listing = popen(("ls -A '" + dir + "'").c_str(), "r");
    char line[4096];
    while (listing && fgets(line, sizeof line, listing)) names.emplace_back(line);
    if (listing) pclose(listing);
    return names;
  }
};

TEST_F(LayermeldCommandLine, EachMistakeIsToldInOneLineAndLeavesNothingBehind) {
  const std::vector<std::string> job = {"--positions", "positions.txt", "a.png", "b.png"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"-o", "out.png"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  };
  auto withJob = [&](std::vector<std::string> extra) {
    std::vector<std::string> arguments = with(extra);
    arguments.insert(arguments.end(), job.begin(), job.end());
    return arguments;
  };
  const Mistake mistakes[] = {
      {"no layers", with({}), "No layers given: name the layer images after the options"},
      {"misspelled option", withJob({"--cnavas", "8x6"}), "Unknown option --cnavas \\(did you mean --canvas\\?\\)"},
      {"two averages", withJob({"--average", "1", "2"}), "--average needs 3 numbers, not 2"},
      {"no iterations", withJob({"--iters", "0"}), "--iters must be from 1 to 1024: 0"},
      {"threads", withJob({"--threads", "0"}), "--threads must be at least 1: 0"},
      {"depth not known", withJob({"--depth", "12"}), "--depth must be 8, 16 or float, not 12"},
      {"16-bit jpeg", {"-o", "out.jpg", "--depth", "16", "a.png"}, "Output file extension jpg does not store depth 16"},
      {"compression not known", withJob({"--compression", "zip"}), "--compression must be none, lzw or deflate, not zip"},
      {"compressed png", withJob({"--compression", "lzw"}), "Output file extension png has no compression choice"},
      {"big png", withJob({"--bigtiff"}), "Output file extension png has no 64-bit \\(big file\\) form"},
      {"float png", withJob({"--depth", "float"}), "Output file extension png does not store depth float"},
      {"canvas size", withJob({"--canvas", "8by6"}), "--canvas needs a size WxH of whole numbers of at least 1, not 8by6"},
      {"canvas offset", withJob({"--offset", "1;2"}), "--offset needs a corner x,y of whole numbers, not 1;2"},
      {"wrapped canvas too narrow", withJob({"--wrap", "--canvas", "7x6"}),
       "--wrap needs a canvas at least 8 pixels wide: 7"},
      {"layer wider than the wrapped canvas", {"-o", "out.png", "--wrap", "--canvas", "10x6", "rgb.png"},
       "Layer .*rgb\\.png is 12 pixels wide, wider than the 10-pixel canvas it wraps around"},
      {"layer off the canvas", withJob({"--canvas", "4x4", "--offset", "20,0"}),
       "Layer a\\.png \\(8 x 6 at 0, 0\\) lies off the 4 x 4 canvas: check its position, --canvas and --offset"},
      {"nothing covered", with({"clear.png"}),
       "No layer covers any pixel of the 8 x 6 canvas: check the layers' alpha, positions and --canvas"},
      {"too few positions", with({"--positions", "short.txt", "a.png", "b.png"}),
       "Too few positions in short.txt: 1 pairs for 2 layers"},
      {"bad position", with({"--positions", "bad.txt", "a.png", "b.png"}),
       "Bad position in bad.txt line 2: \"4,0\" \\(want two whole numbers: x y\\)"},
      {"missing layer", with({"nothing.png"}), "Failed to open: nothing\\.png\n\tNo such file or directory"},
      {"layer type", with({"a.gif"}), "Unsupported input file extension: gif in a\\.gif \\(supported: [a-z0-9, ]+\\)"},
      {"output type", {"-o", "out.gif", "--positions", "positions.txt", "a.png", "b.png"},
       "Unsupported output file extension: gif in out\\.gif \\(supported: [a-z0-9, ]+\\)"},
      {"output is a layer", {"-o", "./a.png", "--positions", "positions.txt", "a.png", "b.png"},
       "The output \\./a\\.png is the input a\\.png: write it elsewhere"},
      {"seams as jpeg", withJob({"--save-seams", "seams.jpg"}), "Label images are written as png only: seams\\.jpg"},
      {"seams of another size", withJob({"--load-seams", "small.png"}),
       "The label image small\\.png is 3 x 2, but the canvas is 12 x 6: load the seams saved for this canvas"},
      {"temp missing", withJob({"--temp", "/nonexistent"}),
       "--temp /nonexistent is not a writable directory\n\tNo such file or directory"},
      {"temp a file", withJob({"--temp", "a_file"}), "--temp a_file is not a writable directory\n\tNot a directory"},
  };
  const std::vector<std::string> before = Files();
  for (const Mistake& mistake : mistakes) {
    ProgramResult result = Run(mistake.arguments);
    EXPECT_EQ(result.status, 1) << mistake.what << "\n" << result.err;
    EXPECT_TRUE(ContainsPattern(result.err, "^" + mistake.line + "\n$")) << mistake.what << ":\n" << result.err;
    EXPECT_EQ(result.out, "") << mistake.what;
    EXPECT_EQ(Files(), before) << mistake.what << " left a file behind";
  }
}

TEST_F(LayermeldCommandLine, MissingOutputPrintsTheUsage) {
  ProgramResult result = Run({"a.png"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Missing required option --out (-o)\n");
  EXPECT_NE(result.out.find("Usage"), std::string::npos);
}

TEST_F(LayermeldCommandLine, HelpAndVersion) {
  for (const char* help : {"--help", "-h"}) {
    ProgramResult result = Run({help});
    EXPECT_EQ(result.status, 0) << help;
    EXPECT_TRUE(ContainsPattern(result.out, "^Usage .*layermeld -o <output image> \\[options\\] <layer> \\[<layer> \\.\\.\\.\\]:\n"))
        << result.out;
    EXPECT_NE(result.out.find("--save-seams"), std::string::npos);
    EXPECT_EQ(result.err, "");
  }
  ProgramResult version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(ContainsPattern(version.out, "^layermeld [0-9]+\\.[0-9]+\\.[0-9]+\n$")) << version.out;
}

// Layers without alpha cover their whole box; a canvas they cover whole is written without alpha.
TEST_F(LayermeldCommandLine, OpaqueLayersGiveAnOpaqueResult) {
  ProgramResult result = Run({"-o", "out.png", "rgb.png"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(ContainsPattern(result.out, "\nCanvas: 12 x 6 at 0, 0, 1 layers\n")) << result.out;
  int width = 0, height = 0;
  bool alpha = false;
  std::unique_ptr<StreamingGrid> reader = OpenInputImage<float>(Path("out.png").c_str(), width, height, alpha);
  ASSERT_TRUE(reader);
  EXPECT_EQ(width, 12);
  EXPECT_EQ(height, 6);
  // One layer: alpha opaque, and the mean of each row's colours is the layer's (a ramp whose mean is
  // 60 + 20 c + 27.5 + 3 y), within the solver's one-cycle accuracy and 8-bit truncation.
  for (int y = 0; y < 6; y++) {
    const float* row = static_cast<const float*>((*reader)[y]);
    double sum[3] = {0, 0, 0};
    for (int x = 0; x < 12; x++) {
      for (int c = 0; c < 3; c++) sum[c] += row[c * 12 + x];
      EXPECT_EQ(row[3 * 12 + x], 255) << x << ", " << y;
    }
    for (int c = 0; c < 3; c++) EXPECT_NEAR(sum[c] / 12, 60 + 20 * c + 27.5 + 3 * y, 4.0) << "row " << y;
    reader->advance();
  }
}

// Off a terminal, --progress writes at most a line per 5% of each loop: the coverage read and the two passes.
TEST_F(LayermeldCommandLine, ProgressOffATerminalIsAFewLinesPerLoop) {
  ProgramResult result = Run({"-o", "out.png", "--progress", "--positions", "positions.txt", "a.png", "b.png"});
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* loop : {"Coverage", "Restriction", "Prolongation"}) {
    int lines = 0;
    for (size_t at = result.err.find(loop); at != std::string::npos; at = result.err.find(loop, at + 1)) lines++;
    EXPECT_GE(lines, 1) << loop << ":\n" << result.err;
    EXPECT_LE(lines, 21) << loop << ":\n" << result.err;
  }
}

// Part of the canvas uncovered: the transparent quarter of b lies beyond a on a canvas that reaches left of a.
TEST_F(LayermeldCommandLine, CanvasAndOffsetPlaceTheLayers) {
  ProgramResult result = Run({"-o", "out.png", "--canvas", "14x6", "--offset", "-2,0", "--save-seams", "seams.png",
                              "--positions", "positions.txt", "a.png", "b.png"});
  ASSERT_EQ(result.status, 0) << result.err;
  int width = 0, height = 0;
  bool alpha = false;
  std::unique_ptr<StreamingGrid> seams = OpenInputImage<int>(Path("seams.png").c_str(), width, height, alpha);
  ASSERT_TRUE(seams);
  ASSERT_EQ(width, 14);
  for (int y = 0; y < 3; y++) seams->advance();
  const int* labels = static_cast<const int*>((*seams)[3]);
  // Canvas columns 0 and 1 lie left of a; a covers 2 to 9, b 8 to 13 (its first two columns clear).
  EXPECT_EQ(labels[0], 255);
  EXPECT_EQ(labels[1], 255);
  EXPECT_EQ(labels[2], 0);
  EXPECT_EQ(labels[13], 1);
}

}  // namespace
