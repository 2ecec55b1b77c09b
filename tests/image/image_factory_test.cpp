// The two factories: which stream each extension chooses, refusals, and outputs that survive failed runs.
#include <gtest/gtest.h>

#include <Imath/half.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "image/bmp_image.h"
#include "image/image_factory.h"
#include "image/jpeg_image.h"
#include "image/png_image.h"
#include "image/raw_image.h"
#include "image/tiff_image.h"
#include "image_test_support.h"

#if __has_include("image/wdp_image.h")
#include "image/wdp_image.h"
// Lets the tables below include the wdp rows only when the header is present. The list test
// compares the extensions the factories report with these rows, so both have to agree on whether
// the format is built in.
#define HAVE_WDP_IMAGE 1
#endif

using image_test::ReadBytes;
using image_test::RunInChild;
using image_test::ScratchDir;

namespace {

struct OutputCase {
  const char* name;
  std::type_index writer;
  size_t sampleBytes;  // raw files: bytes per sample; 0 for the other formats
};

const std::vector<OutputCase>& OutputCases() {
  // Names that differ only in case must give the same writer, and the last dot decides:
  // "two.dots.Float" is a float file.
  static const std::vector<OutputCase> cases = {
      {"picture.jpg", typeid(JPEGWImageStream<float>), 0},
      {"PICTURE.JPG", typeid(JPEGWImageStream<float>), 0},
      {"picture.Jpeg", typeid(JPEGWImageStream<float>), 0},
#ifdef HAVE_WDP_IMAGE
      {"picture.wdp", typeid(WDPWImageStream<float>), 0},
#endif
      {"picture.bmp", typeid(BMPWImageStream<float>), 0},
      {"picture.PNG", typeid(PNGWImageStream<float>), 0},
      {"picture.tif", typeid(TIFFWImageStream<float, unsigned char>), 0},
      {"picture.TIFF", typeid(TIFFWImageStream<float, unsigned char>), 0},
      {"picture.int", typeid(WImageStream<float, int>), 4},
      {"picture.int16", typeid(WImageStream<float, short>), 2},
      {"picture.INT16", typeid(WImageStream<float, short>), 2},
      {"picture.half", typeid(WImageStream<float, half>), 2},
      {"picture.float", typeid(WImageStream<float, float>), 4},
      {"two.dots.Float", typeid(WImageStream<float, float>), 4},
      {"picture.double", typeid(WImageStream<float, double>), 8},
  };
  return cases;
}

constexpr int kWidth = 6, kHeight = 4;

TEST(OpenOutputImage, ExtensionChoosesTheWriterWithoutRegardToCase) {
  ScratchDir scratch;
  image_test::Picture picture = image_test::GradientPicture(kWidth, kHeight);
  for (const OutputCase& output : OutputCases()) {
    SCOPED_TRACE(output.name);
    const std::string path = scratch.file(output.name);
    // The writer is destroyed before StdoutOf() returns, so the file is complete when its size is
    // read and `printed` holds all the writer printed. A failed ASSERT inside the lambda leaves
    // only the lambda, and the checks after it still run.
    std::string printed = image_test::StdoutOf([&] {
      std::unique_ptr<StreamingGrid> writer = OpenOutputImage(90, path.c_str(), kWidth, kHeight);
      ASSERT_NE(writer, nullptr);
      const StreamingGrid& stream = *writer;
      // typeid of a reference to a polymorphic class yields the type of the object behind it, so
      // the concrete writer is compared, not StreamingGrid.
      EXPECT_EQ(std::type_index(typeid(stream)), output.writer);
      EXPECT_EQ(writer->rows(), kHeight);
      // Three channels of 4-byte floats: 6 x 12 = 72 bytes.
      EXPECT_EQ(writer->rowSize(), kWidth * 12);
      image_test::WritePicture(*writer, picture);
    });
    EXPECT_EQ(printed.rfind("Average: ", 0), 0u) << printed;
    size_t bytes = ReadBytes(path).size();
    // Raw files have 8 bytes besides the samples: 2-byte samples give 8 + 2 x 6 x 4 x 3 = 152
    // bytes. Files of the other formats only have to be non-empty.
    if (output.sampleBytes) EXPECT_EQ(bytes, 8 + output.sampleBytes * kWidth * kHeight * 3);
    else EXPECT_GT(bytes, 0u);
  }
}

TEST(OpenOutputImage, UnknownExtensionsGiveNoWriter) {
  ScratchDir scratch;
  struct Unknown {
    const char* name;
    const char* extension;
  };
  // In the last case the last dot is in the directory name. The text after it, "png/picture", is
  // taken as the extension, so such a path does not pass for a PNG file.
  for (const Unknown& unknown : {Unknown{"picture.gif", "gif"}, Unknown{"picture.jpgx", "jpgx"},
                                 Unknown{"folder.png/picture", "png/picture"}}) {
    const std::string path = scratch.file(unknown.name);
    std::unique_ptr<StreamingGrid> writer;
    std::string err = image_test::StderrOf([&] { writer = OpenOutputImage(90, path.c_str(), kWidth, kHeight); });
    EXPECT_EQ(writer, nullptr) << unknown.name;
    EXPECT_EQ(err, std::string("Unsupported output file extension: ") + unknown.extension + " in " + path +
                       " (supported: " + SupportedOutputExtensions() + ")\n");
  }
  EXPECT_TRUE(scratch.entries().empty());
}

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  // For "a, b" the first round takes "a" and moves to 3; the second finds no separator, takes "b"
  // up to the end at 4 and sets start to 6, which ends the loop. An empty list gives one empty
  // item.
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(", ", start);
    if (end == std::string::npos) end = list.size();
    items.push_back(list.substr(start, end - start));
    start = end + 2;
  }
  return items;
}

// The lists the messages show are the extensions the factories take, every one of them.
TEST(ImageFactories, SupportedListsNameExactlyWhatIsAccepted) {
  std::vector<std::string> outputs, inputs;
  for (const OutputCase& output : OutputCases()) {
    std::string extension = output.name;
    extension = extension.substr(extension.rfind('.') + 1);
    for (char& c : extension) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Several names share an extension once lowered, as "picture.jpg" and "PICTURE.JPG" do; it is
    // kept once, because the reported list is compared item by item.
    if (std::find(outputs.begin(), outputs.end(), extension) == outputs.end()) outputs.push_back(extension);
  }
  std::vector<std::string> listed = SplitList(SupportedOutputExtensions());
  std::sort(outputs.begin(), outputs.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, outputs);

  ScratchDir scratch;
  std::vector<std::string> readable = SplitList(SupportedInputExtensions());
  // Every listed input extension picks a reader: a missing file then ends the process, where an
  // unknown extension would return none.
  for (const std::string& extension : readable) {
    const std::string path = scratch.file("absent." + extension);
    int width = 0, height = 0;
    bool alpha = false;
    // The empty pattern accepts any message; only exit code 1 counts.
    EXPECT_EXIT(OpenInputImage<float>(path.c_str(), width, height, alpha), testing::ExitedWithCode(1), "")
        << extension;
  }
  // Every output format is also read, except BMP.
  std::vector<std::string> expected = outputs;
  expected.erase(std::remove(expected.begin(), expected.end(), "bmp"), expected.end());
  std::sort(readable.begin(), readable.end());
  EXPECT_EQ(readable, expected);
}

// Opens the files that the caller has written to `scratch` under the names below, so each name
// here needs a matching entry in OutputCases(). It runs once for each sample type the readers are
// to deliver.
template <class Real>
void ExpectReaders(const ScratchDir& scratch) {
  struct InputCase {
    const char* name;
    std::type_index reader;
    bool alpha;
  };
  const std::vector<InputCase> cases = {
      {"picture.jpg", typeid(JPEGRImageStream<Real>), false},
      {"PICTURE.JPG", typeid(JPEGRImageStream<Real>), false},
      {"picture.Jpeg", typeid(JPEGRImageStream<Real>), false},
#ifdef HAVE_WDP_IMAGE
      {"picture.wdp", typeid(WDPRImageStream<Real>), false},
#endif
      {"picture.PNG", typeid(PNGRImageStream<Real>), true},
      {"picture.tif", typeid(TIFFRImageStream<Real, unsigned char, false>), false},
      {"picture.TIFF", typeid(TIFFRImageStream<Real, unsigned char, false>), false},
      {"picture.int", typeid(RImageStream<Real, int>), false},
      {"picture.int16", typeid(RImageStream<Real, short>), false},
      {"picture.INT16", typeid(RImageStream<Real, short>), false},
      {"picture.half", typeid(RImageStream<Real, half>), false},
      {"picture.float", typeid(RImageStream<Real, float>), false},
      {"two.dots.Float", typeid(RImageStream<Real, float>), false},
      {"picture.double", typeid(RImageStream<Real, double>), false},
  };
  for (const InputCase& input : cases) {
    SCOPED_TRACE(input.name);
    const std::string path = scratch.file(input.name);
    int width = -1, height = -1;
    // Starts as the opposite of the expected answer, so a reader that leaves the value alone is
    // caught; -1 does the same for width and height.
    bool hasAlpha = !input.alpha;
    std::unique_ptr<StreamingGrid> reader = OpenInputImage<Real>(path.c_str(), width, height, hasAlpha);
    ASSERT_NE(reader, nullptr);
    const StreamingGrid& stream = *reader;
    EXPECT_EQ(std::type_index(typeid(stream)), input.reader);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    EXPECT_EQ(hasAlpha, input.alpha);
    // Alpha adds a fourth 4-byte channel: 6 x 16 = 96 bytes for PNG, 72 for the others. `Real` is
    // int or float here, both 4 bytes wide.
    EXPECT_EQ(reader->rowSize(), kWidth * (hasAlpha ? 16 : 12));
    for (int y = 0; y < reader->rows(); y++) reader->advance();
  }
}

TEST(OpenInputImage, ExtensionChoosesTheReaderAndReportsAlpha) {
  ScratchDir scratch;
  image_test::Picture picture = image_test::GradientPicture(kWidth, kHeight);
  image_test::StdoutOf([&] {
    for (const OutputCase& output : OutputCases()) {
      std::unique_ptr<StreamingGrid> writer = OpenOutputImage(90, scratch.file(output.name).c_str(), kWidth, kHeight);
      image_test::WritePicture(*writer, picture);
    }
  });
  ExpectReaders<int>(scratch);
  ExpectReaders<float>(scratch);
}

TEST(OpenInputImage, UnknownExtensionsGiveNoReaderAndLeaveTheOutValues) {
  ScratchDir scratch;
  // bmp is refused here although it can be written, as the input factory has no reader for it.
  for (const char* extension : {"bmp", "gif", "tga"}) {
    const std::string path = scratch.file(std::string("picture.") + extension);
    // The file exists, so the refusal comes from the extension and not from a failure to open it.
    image_test::WriteBytes(path, std::vector<unsigned char>(64, 0));
    int width = -7, height = -9;
    bool hasAlpha = true;
    std::unique_ptr<StreamingGrid> reader;
    std::string err = image_test::StderrOf([&] { reader = OpenInputImage<float>(path.c_str(), width, height, hasAlpha); });
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(err, std::string("Unsupported input file extension: ") + extension + " in " + path + " (supported: " +
                       SupportedInputExtensions() + ")\n");
    EXPECT_EQ(width, -7);
    EXPECT_EQ(height, -9);
    EXPECT_TRUE(hasAlpha);
  }
}

// A run that fails while an output is being written leaves the earlier file at the path as it
// was and no temporary file beside it; a run that completes replaces it.
TEST(OpenOutputImage, FailedRunLeavesTheEarlierFileUntouched) {
  const std::vector<unsigned char> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  image_test::Picture picture = image_test::GradientPicture(kWidth, kHeight);
  for (const OutputCase& output : OutputCases()) {
    SCOPED_TRACE(output.name);
    ScratchDir scratch;
    const std::string path = scratch.file(output.name);
    image_test::WriteBytes(path, earlier);
    // The child fills row 0, advances to row 1 and then asks for row 3. A writer serves only its
    // current row, so this ends the process with "3 != 1" while the output is unfinished. Running
    // it in a child lets the test go on and inspect the directory.
    image_test::ChildOutcome outcome = RunInChild([&] {
      std::unique_ptr<StreamingGrid> writer = OpenOutputImage(90, path.c_str(), kWidth, kHeight);
      float* planes = static_cast<float*>((*writer)[0]);
      for (int i = 0; i < 3 * kWidth; i++) planes[i] = 100;
      writer->advance();
      (*writer)[3];
    });
    EXPECT_TRUE(outcome.failedCleanly());
    EXPECT_EQ(outcome.err, "Index out of bounds: 3 != 1\n");
    EXPECT_EQ(ReadBytes(path), earlier);
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{output.name});

    // The same path is then written to the end, which has to replace the earlier bytes and again
    // leave a single entry.
    image_test::StdoutOf([&] {
      std::unique_ptr<StreamingGrid> writer = OpenOutputImage(90, path.c_str(), kWidth, kHeight);
      image_test::WritePicture(*writer, picture);
    });
    EXPECT_NE(ReadBytes(path), earlier);
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{output.name});
  }
}

}  // namespace
