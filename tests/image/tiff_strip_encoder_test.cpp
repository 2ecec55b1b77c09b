// TIFF strips encoded on threads of their own against libtiff's own strip writing: the same strips, in order, on any number of threads.
#include "image/tiff_strip_encoder.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/ordered_encoder.h"
#include "image_test_support.h"

namespace {

struct EncoderCase {
  const char* name;
  uint16_t bits, sampleFormat, compression, predictor;
  int channels;
  // LZW codes a strip the same however its rows arrive; deflate's stream depends on how the
  // input is handed to zlib, so only its decoded samples are compared.
  bool sameBytes;
};

// A smooth picture with noise, in each format's own units, interleaved.
std::vector<unsigned char> Picture(const EncoderCase& c, uint32_t width, uint32_t height) {
  const size_t sampleBytes = c.bits / 8;
  std::vector<unsigned char> bytes(static_cast<size_t>(width) * height * c.channels * sampleBytes);
  uint32_t noise = 12345;
  for (size_t i = 0; i < bytes.size() / sampleBytes; i++) {
    noise = noise * 1103515245u + 12345u;
    const size_t pixel = i / c.channels;
    const double value = 0.5 + 0.4 * std::sin(0.05 * (pixel % width) + 0.03 * (pixel / width) + i % c.channels) +
                         0.01 * ((noise >> 16) % 100) / 100.0;
    unsigned char* at = bytes.data() + i * sampleBytes;
    if (c.sampleFormat == SAMPLEFORMAT_IEEEFP) {
      const float f = static_cast<float>(value);
      memcpy(at, &f, 4);
    } else if (c.bits == 16) {
      const uint16_t v = static_cast<uint16_t>(value * 65535);
      memcpy(at, &v, 2);
    } else {
      *at = static_cast<unsigned char>(value * 255);
    }
  }
  return bytes;
}

TIFFStripFormat FormatOf(const EncoderCase& c, uint32_t width) {
  TIFFStripFormat format;
  format.width = width;
  format.channels = static_cast<uint16_t>(c.channels);
  format.bitsPerSample = c.bits;
  format.sampleFormat = c.sampleFormat;
  format.compression = c.compression;
  format.predictor = c.predictor;
  format.alpha = c.channels == 4;
  return format;
}

TIFF* OpenWithTags(const std::string& path, const TIFFStripFormat& format, uint32_t height, uint32_t strip) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff) SetTIFFStripTags(tiff, format, height, strip);
  return tiff;
}

std::string ReadFile(const std::string& path) {
  std::string bytes;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return bytes;
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  fclose(file);
  return bytes;
}

std::vector<unsigned char> DecodedRows(const std::string& path, size_t rowBytes, uint32_t height) {
  std::vector<unsigned char> rows(rowBytes * height);
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return {};
  for (uint32_t y = 0; y < height; y++)
    if (TIFFReadScanline(tiff, rows.data() + y * rowBytes, y, 0) < 0) rows.clear();
  TIFFClose(tiff);
  return rows;
}

// Each format written once row by row through libtiff and once through the encoder, whose strips
// are stored raw in order: 13 strips of 8 rows, the last of 1, over 1, 2 and 5 threads (more
// strips in flight than threads, and a thread more than strips at a time).
TEST(TIFFStripEncoder, StoresTheStripsLibtiffWrites) {
  const EncoderCase cases[] = {
      {"8-bit RGB, LZW", 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 3, true},
      {"16-bit RGBA, LZW", 16, SAMPLEFORMAT_UINT, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 4, true},
      {"float RGB, LZW", 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_LZW, PREDICTOR_NONE, 3, true},
      {"16-bit RGB, deflate", 16, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, 3, false},
  };
  const uint32_t width = 301, height = 97, stripRows = 8;
  image_test::ScratchDir dir;
  for (const EncoderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> picture = Picture(c, width, height);
    const size_t rowBytes = picture.size() / height;
    const std::string reference = dir.file("reference.tif");
    const TIFFStripFormat format = FormatOf(c, width);
    TIFF* tiff = OpenWithTags(reference, format, height, stripRows);
    ASSERT_NE(tiff, nullptr);
    std::vector<unsigned char> row(rowBytes);
    for (uint32_t y = 0; y < height; y++) {
      memcpy(row.data(), picture.data() + y * rowBytes, rowBytes);
      ASSERT_GE(TIFFWriteScanline(tiff, row.data(), y, 0), 0);
    }
    TIFFClose(tiff);
    const std::string expected = ReadFile(reference);
    ASSERT_FALSE(expected.empty());

    for (int threads : {1, 2, 5}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const std::string path = dir.file("encoded.tif");
      tiff = OpenWithTags(path, format, height, stripRows);
      ASSERT_NE(tiff, nullptr);
      std::vector<uint32_t> order;
      {
        OrderedEncoder encoder(threads, [&](uint32_t strip, const std::string& bytes) {
          order.push_back(strip);
          TIFFWriteRawStrip(tiff, strip, const_cast<char*>(bytes.data()), static_cast<tmsize_t>(bytes.size()));
        });
        for (uint32_t first = 0; first < height; first += stripRows) {
          const uint32_t rows = std::min(stripRows, height - first);
          auto samples = std::make_shared<std::vector<unsigned char>>(picture.begin() + first * rowBytes,
                                                                      picture.begin() + (first + rows) * rowBytes);
          encoder.Submit([&format, &path, samples, rows] { return EncodeTIFFStrip(format, *samples, rows, path); });
        }
        encoder.Finish();
      }
      TIFFClose(tiff);
      ASSERT_EQ(order.size(), 13u);
      for (uint32_t i = 0; i < order.size(); i++) {
        EXPECT_EQ(order[i], i);
      }
      if (c.sameBytes) {
        EXPECT_TRUE(ReadFile(path) == expected);
      }
      EXPECT_TRUE(DecodedRows(path, rowBytes, height) == picture);
    }
  }
}

}  // namespace
