// A small layer over libjxr: single-frame HD Photo files written and read in row bands, read as 48-bit RGB half.
#pragma once

#include <Imath/half.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

class PendingOutput;
struct WMPStream;

// The stored pixel formats this layer knows, with their sample layouts. The decoder converts
// every one of them to RGBHalf48; the encoder stores rows of any of those without alpha as
// they are.
enum class JxrPixelFormat {
  RGBHalf48,     // three half floats, channel 0 first
  RGBHalf64,     // three half floats and an unused fourth
  RGBAHalf64,    // three half floats and alpha
  RGB24,         // three 8-bit channels
  BGR24,         // three 8-bit channels, blue first
  BGR32,         // three 8-bit channels, blue first, and an unused fourth
  BGRA32,        // three 8-bit channels, blue first, and alpha
  RGB48,         // three 16-bit channels, 65535 = 1
  RGBA64,        // three 16-bit channels and alpha
  RGBFloat96,    // three 32-bit floats
  RGBFloat128,   // three 32-bit floats and an unused fourth
  RGBAFloat128,  // three 32-bit floats and alpha
  Gray8,         // one 8-bit channel, copied to all three
  Gray16,        // one 16-bit channel, copied to all three
};

int JxrBytesPerPixel(JxrPixelFormat format);
const char* JxrPixelFormatName(JxrPixelFormat format);

// Writes one image, top row first, in bands of 16 rows: memory does not grow with the height.
// The file is coded losslessly, ends with a checksum that the decoder verifies, and appears at
// `path` only after finish(). Every failure prints the file, the failing step and libjxr's error
// code on one line and ends the process.
class JxrEncoder {
 public:
  JxrEncoder(const char* path, int width, int height, JxrPixelFormat format = JxrPixelFormat::RGBHalf48);
  ~JxrEncoder();
  JxrEncoder(const JxrEncoder&) = delete;
  JxrEncoder& operator=(const JxrEncoder&) = delete;

  // Appends one row of width pixels in the encoder's stored format.
  void writeRow(const void* pixels);
  // Completes the image and moves the file onto its path.
  void finish();

 private:
  void flushBand();
  void appendTrailer();

  std::string path;
  std::unique_ptr<PendingOutput> output;
  WMPStream* stream = nullptr;
  struct tagPKImageEncode* encoder = nullptr;
  int height;
  int rowBytes;
  int rowsWritten = 0;
  int bandRows = 0;
  bool bandsBegun = false;
  uint8_t* band = nullptr;
};

// Reads one image top to bottom, one row at a time, as 48-bit RGB half. libjxr does not survive
// every damaged file, so it runs in a child process that decodes 16-row bands and streams the
// converted rows through a pipe: a decoder that crashes ends only the child, and the reader
// reports the step it was in. A file that carries the encoder's checksum is verified before any
// row is decoded. Every failure prints the file, the failing step and the error code or the
// child's signal on one line and ends the process.
class JxrDecoder {
 public:
  explicit JxrDecoder(const char* path);
  ~JxrDecoder();
  JxrDecoder(const JxrDecoder&) = delete;
  JxrDecoder& operator=(const JxrDecoder&) = delete;

  int width() const { return imageWidth; }
  int height() const { return imageHeight; }
  JxrPixelFormat storedFormat() const { return format; }

  // Fills `row` with the next row: 3·width half values, channel 0 first.
  void readRow(half* row);

 private:
  bool receive(void* data, size_t bytes);
  [[noreturn]] void failAfterLostChild(const char* message);

  std::string path;
  pid_t child = -1;
  int pipeFd = -1;
  int imageWidth = 0;
  int imageHeight = 0;
  JxrPixelFormat format = JxrPixelFormat::RGBHalf48;
  int rowsRead = 0;
  int rowsLeftInBand = 0;
};
