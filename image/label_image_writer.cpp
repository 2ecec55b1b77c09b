// The writer of label images: one whole-number label per pixel, stored as grey.
#include "image/label_image_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "image/png_image.h"
#include "support/file_extension.h"

namespace {

// Turns rows of integer labels into a grey PNG, with 8-bit samples for up to 255 labels and 16-bit
// samples above that. OpenLabelImageWriter checks the path and the count before it creates a file,
// then picks the sample type. From there each row is clamped into one reused buffer and handed to
// the PNG handle, which the destructor finalizes.
constexpr int kMost8BitLabels = 255;
constexpr int kMost16BitLabels = 65535;

// Labels as grey PNG rows of 8-bit (Sample = unsigned char) or 16-bit (uint16_t) samples.
template <class Sample>
class PNGLabelWriter : public LabelImageWriter {
  static constexpr bool kWide = std::is_same_v<Sample, uint16_t>;

 public:
  PNGLabelWriter(const std::string& path, int width, int height)
      : handle(kWide ? PNGInitWriteGrey16(path.c_str(), width, height, 0)
                     : PNGInitWriteGrey(path.c_str(), width, height, 0)),
        row(static_cast<size_t>(std::max(width, 1))),
        rowsLeft(height) {}
  ~PNGLabelWriter() override {
    // Rows never delivered are written as label 0, so the file always holds its promised size.
    std::fill(row.begin(), row.end(), 0);
    for (; rowsLeft > 0; rowsLeft--) WriteSamples();
    PNGFinalizeWrite(handle);
  }
  void WriteRow(const int* labels) override {
    // Rows beyond the height given at construction are dropped without a message.
    if (rowsLeft <= 0) return;
    const int largest = kWide ? kMost16BitLabels : kMost8BitLabels;
    // Reads row.size() labels, which is the width but at least 1. At 8 bits, -1 becomes 0 and 300
    // becomes 255, the same value as the unlabelled marker.
    for (size_t x = 0; x < row.size(); x++) row[x] = static_cast<Sample>(std::clamp(labels[x], 0, largest));
    WriteSamples();
    rowsLeft--;
  }

 private:
  void WriteSamples() {
    if constexpr (kWide) PNGWriteRow16(row.data(), handle);
    else PNGWriteRow(row.data(), handle);
  }

  void* handle;
  std::vector<Sample> row;
  int rowsLeft;
};

}  // namespace

// 255 labels use 0 to 254, so 255 stays free as the marker; 256 labels need 255 themselves and
// move to 65535.
int UnlabelledValue(int labelCount) { return labelCount <= kMost8BitLabels ? kMost8BitLabels : kMost16BitLabels; }

bool CanWriteLabelImage(const std::string& path, int labelCount) {
  if (!SameNoCase(GetFileExtension(path), "png")) {
    fprintf(stderr, "Label images are written as png only: %s\n", path.c_str());
    return false;
  }
  if (labelCount > kMost16BitLabels) {
    fprintf(stderr, "A label image %s holds up to %d labels, but %d are needed: use fewer layers\n", path.c_str(),
            kMost16BitLabels, labelCount);
    return false;
  }
  return true;
}

std::unique_ptr<LabelImageWriter> OpenLabelImageWriter(const std::string& path, int width, int height,
                                                       int labelCount) {
  if (!CanWriteLabelImage(path, labelCount)) return nullptr;
  // Must be the same threshold as in UnlabelledValue, or the marker would not match the sample
  // size.
  if (labelCount <= kMost8BitLabels) return std::make_unique<PNGLabelWriter<unsigned char>>(path, width, height);
  return std::make_unique<PNGLabelWriter<uint16_t>>(path, width, height);
}
