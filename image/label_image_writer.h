// The writer of label images: one whole-number label per pixel, stored as grey.
#pragma once

#include <memory>
#include <string>

// Rows of `width` labels go to the file in order; the file is complete (and moved onto its path)
// when the writer is destroyed after the last row. Labels are clamped to what the file stores.
class LabelImageWriter {
 public:
  virtual ~LabelImageWriter() = default;
  virtual void WriteRow(const int* labels) = 0;
};

// The value that marks an unlabelled pixel in a label image of labels 0 .. labelCount - 1: the
// largest the image stores, 255 at 8 bits (up to 255 labels) and 65535 at 16 bits (up to 65535).
int UnlabelledValue(int labelCount);

// Whether a label image of labels 0 .. labelCount - 1 can be written at `path`: false after one
// line naming the file when its extension is not png or the labels do not fit 16 bits.
bool CanWriteLabelImage(const std::string& path, int labelCount);

// A writer of width x height labels 0 .. labelCount - 1 (and UnlabelledValue) for `path`, as 8-bit
// grey PNG up to 255 labels and 16-bit above; none when CanWriteLabelImage refuses.
std::unique_ptr<LabelImageWriter> OpenLabelImageWriter(const std::string& path, int width, int height,
                                                       int labelCount);
