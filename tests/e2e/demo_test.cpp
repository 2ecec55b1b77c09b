// The example job of examples/ run end to end, as scripts/demo.sh runs it: the seam that cutting the two photos leaves must vanish.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program_runner.h"
#include "image/image_factory.h"

namespace {

namespace fs = std::filesystem;

// The label image says 0 for the first photo and 255 for the second.
const int kLabelScale = 255;

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<float> values;  // three channels per pixel, interleaved

  float at(int x, int y, int c) const { return values[(static_cast<size_t>(y) * width + x) * 3 + c]; }
  float& at(int x, int y, int c) { return values[(static_cast<size_t>(y) * width + x) * 3 + c]; }
};

// Reads channels 0 to 2 of an image through the programs' own reader.
Picture ReadPicture(const std::string& path) {
  Picture picture;
  bool hasAlpha = false;
  std::unique_ptr<StreamingGrid> reader =
      OpenInputImage<float>(path.c_str(), picture.width, picture.height, hasAlpha);
  if (!reader) return picture;
  picture.values.resize(static_cast<size_t>(picture.width) * picture.height * 3);
  for (int y = 0; y < picture.height; y++) {
    const float* row = static_cast<const float*>((*reader)[y]);
    for (int x = 0; x < picture.width; x++)
      for (int c = 0; c < 3; c++) picture.at(x, y, c) = row[c * picture.width + x];
    reader->advance();
  }
  return picture;
}

std::vector<std::string> ReadWords(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Where the job's images sit and which one each composite pixel takes, and the composite that
// takes every pixel straight from its image: the picture with the seam left in.
struct Job {
  Picture labels;
  std::vector<Picture> images;
  std::vector<int> xs, ys;

  int label(int x, int y) const { return static_cast<int>(labels.at(x, y, 0)) / kLabelScale; }

  Picture Naive() const {
    Picture naive{labels.width, labels.height, std::vector<float>(labels.values.size(), 0.0f)};
    for (int y = 0; y < naive.height; y++)
      for (int x = 0; x < naive.width; x++) {
        int index = label(x, y);
        if (index < 0 || index >= static_cast<int>(images.size())) continue;
        const Picture& image = images[index];
        int ix = x - xs[index], iy = y - ys[index];
        if (ix < 0 || iy < 0 || ix >= image.width || iy >= image.height) continue;
        for (int c = 0; c < 3; c++) naive.at(x, y, c) = image.at(ix, iy, c);
      }
    return naive;
  }
};

// Mean absolute difference between horizontal and vertical neighbours, over the pairs whose two
// pixels carry different labels (across the seam) and over all others (elsewhere). `detailError`
// compares the differences of `picture` with those of `reference` over the pairs elsewhere.
struct Steps {
  double acrossSeam = 0;
  double elsewhere = 0;
  double detailError = 0;
};

Steps MeasureSteps(const Job& job, const Picture& picture, const Picture& reference) {
  double seamSum = 0, restSum = 0, detailSum = 0;
  long long seamPairs = 0, restPairs = 0;
  const int neighbours[2][2] = {{1, 0}, {0, 1}};
  for (int y = 0; y < picture.height; y++)
    for (int x = 0; x < picture.width; x++)
      for (const auto& offset : neighbours) {
        int nx = x + offset[0], ny = y + offset[1];
        if (nx >= picture.width || ny >= picture.height) continue;
        bool seam = job.label(x, y) != job.label(nx, ny);
        for (int c = 0; c < 3; c++) {
          double step = picture.at(nx, ny, c) - picture.at(x, y, c);
          double referenceStep = reference.at(nx, ny, c) - reference.at(x, y, c);
          if (seam) {
            seamSum += std::fabs(step);
          } else {
            restSum += std::fabs(step);
            detailSum += std::fabs(step - referenceStep);
          }
        }
        (seam ? seamPairs : restPairs) += 3;
      }
  Steps steps;
  steps.acrossSeam = seamSum / seamPairs;
  steps.elsewhere = restSum / restPairs;
  steps.detailError = detailSum / restPairs;
  return steps;
}

std::vector<double> MeanColour(const Picture& picture) {
  std::vector<double> sums(3, 0.0);
  for (size_t i = 0; i < picture.values.size(); i++) sums[i % 3] += picture.values[i];
  for (double& sum : sums) sum /= static_cast<double>(picture.width) * picture.height;
  return sums;
}

// The numbers after `key` on the first line of `text` that starts with it.
std::vector<double> NumbersAfter(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream values(line.substr(key.size()));
    std::vector<double> numbers;
    std::string word;
    while (values >> word) {
      char* end = nullptr;
      double value = std::strtod(word.c_str(), &end);
      if (end != word.c_str()) numbers.push_back(value);
    }
    return numbers;
  }
  return {};
}

// Runs the example once for all tests: patchmeld on the committed job, then relumine with the
// mean colour that patchmeld reports, into a PNG as the demo writes it.
class ExampleJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (ran) return;
    ran = true;
    RunJob();
    if (!scratch.empty()) fs::remove_all(scratch);
  }

  static void RunJob() {
    examples = fs::path(PHOTO_DIR).parent_path().string();
    char pattern[] = "/tmp/example_job.XXXXXX";
    if (!mkdtemp(pattern)) {
      scratchFailure = "no scratch folder in /tmp";
      return;
    }
    scratch = pattern;

    patchmeld = RunProgram(PATCHMELD_PATH,
                           {"--in", "images.txt", "--positions", "positions.txt", "--labels", "labels.png",
                            "--lScale", std::to_string(kLabelScale), "--outX", scratch + "/x.float", "--outY",
                            scratch + "/y.float"},
                           examples);
    if (patchmeld.status != 0) return;

    std::vector<double> size = NumbersAfter(patchmeld.out, "Input Size:");
    std::vector<double> average = NumbersAfter(patchmeld.out, "Average:");
    if (size.size() != 2 || average.size() != 3) return;
    width = static_cast<int>(size[0]);
    height = static_cast<int>(size[1]);
    // patchmeld's mean counts the black column and row that it adds; the image's mean does not.
    double padding = (width + 1.0) * (height + 1.0) / (static_cast<double>(width) * height);
    for (double value : average) requestedAverage.push_back(value * padding);

    job.labels = ReadPicture(examples + "/labels.png");
    for (const std::string& name : ReadWords(examples + "/images.txt"))
      job.images.push_back(ReadPicture(examples + "/" + name));
    std::vector<std::string> positions = ReadWords(examples + "/positions.txt");
    for (size_t i = 0; i + 1 < positions.size(); i += 2) {
      job.xs.push_back(std::stoi(positions[i]));
      job.ys.push_back(std::stoi(positions[i + 1]));
    }

    std::vector<std::string> arguments = {"--inX", scratch + "/x.float", "--inY", scratch + "/y.float",
                                          "--out", scratch + "/result.png", "--width", std::to_string(width),
                                          "--height", std::to_string(height), "--average"};
    for (double value : requestedAverage) arguments.push_back(std::to_string(value));
    relumine = RunProgram(RELUMINE_PATH, arguments);
    if (relumine.status == 0 && fs::exists(scratch + "/result.png")) result = ReadPicture(scratch + "/result.png");
  }

  void SetUp() override {
    ASSERT_TRUE(scratchFailure.empty()) << scratchFailure;
    ASSERT_EQ(patchmeld.status, 0) << patchmeld.out << patchmeld.err;
    ASSERT_EQ(requestedAverage.size(), 3u) << "patchmeld printed no size or mean colour:\n" << patchmeld.out;
    ASSERT_EQ(job.images.size(), 2u);
    ASSERT_EQ(job.xs.size(), 2u);
  }

  static bool ran;
  static std::string examples, scratch, scratchFailure;
  static ProgramResult patchmeld, relumine;
  static int width, height;
  static std::vector<double> requestedAverage;
  static Job job;
  static Picture result;
};

bool ExampleJob::ran = false;
std::string ExampleJob::examples, ExampleJob::scratch, ExampleJob::scratchFailure;
ProgramResult ExampleJob::patchmeld, ExampleJob::relumine;
int ExampleJob::width = 0, ExampleJob::height = 0;
std::vector<double> ExampleJob::requestedAverage;
Job ExampleJob::job;
Picture ExampleJob::result;

// The same job once relumine has integrated it.
class ExampleResult : public ExampleJob {
 protected:
  void SetUp() override {
    ExampleJob::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(relumine.status, 0) << relumine.out << relumine.err;
    ASSERT_EQ(result.width, width);
    ASSERT_EQ(result.height, height);
  }
};

TEST_F(ExampleJob, CompositeHasTheLabelImageSizeAndMeanColour) {
  EXPECT_EQ(width, job.labels.width);
  EXPECT_EQ(height, job.labels.height);
  std::vector<double> naiveMean = MeanColour(job.Naive());
  for (int c = 0; c < 3; c++) EXPECT_NEAR(requestedAverage[c], naiveMean[c], 1e-3) << "channel " << c;
}

TEST_F(ExampleJob, NaiveCutShowsTheSeam) {
  // The example must really need relumine: its two photos differ enough to show where they meet.
  Picture naive = job.Naive();
  Steps steps = MeasureSteps(job, naive, naive);
  EXPECT_GT(steps.acrossSeam, 2.0 * steps.elsewhere);
}

TEST_F(ExampleResult, ResultHidesTheSeam) {
  Picture naive = job.Naive();
  Steps cut = MeasureSteps(job, naive, naive);
  Steps blended = MeasureSteps(job, result, naive);
  EXPECT_LT(blended.acrossSeam, 0.25 * cut.acrossSeam);
  EXPECT_LT(blended.acrossSeam, blended.elsewhere);
}

TEST_F(ExampleResult, ResultKeepsTheDetailOfEachPhoto) {
  // A blurred or flattened picture hides a seam too; away from it the result must step as the photos do.
  Picture naive = job.Naive();
  Steps cut = MeasureSteps(job, naive, naive);
  Steps blended = MeasureSteps(job, result, naive);
  EXPECT_LT(blended.detailError, 0.1 * cut.elsewhere);
  EXPECT_GT(blended.elsewhere, 0.8 * cut.elsewhere);
}

TEST_F(ExampleResult, ResultHasTheRequestedMeanColour) {
  // The written bytes are rounded to the nearest level, so the file's mean is the writer's
  // "Average:" line (of the values clamped to 0..255), which the few clamped pixels move a little
  // from the request.
  std::vector<double> mean = MeanColour(result);
  double written[3] = {0, 0, 0};
  ASSERT_EQ(sscanf(relumine.out.c_str(), "Average: %lf %lf %lf", &written[0], &written[1], &written[2]), 3)
      << relumine.out;
  for (int c = 0; c < 3; c++) {
    EXPECT_NEAR(mean[c], written[c], 0.05) << "channel " << c;
    EXPECT_NEAR(written[c], requestedAverage[c], 0.1) << "channel " << c;
  }
}

}  // namespace
