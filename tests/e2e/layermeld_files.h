// What layermeld's tests read back from its outputs: pictures as float planes, and how a TIFF or PNG file stores them.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/image_factory.h"

// An image as planes of floats in the working range 0..255: element (c * height + y) * width + x, with
// alpha as channel 3.
struct Planes {
  int width = 0, height = 0, channels = 0;
  std::vector<float> values;
  float at(int x, int y, int c) const {
    return values[(static_cast<size_t>(c) * height + y) * width + static_cast<size_t>(x)];
  }
};

inline Planes ReadPlanes(const std::string& path) {
  Planes image;
  bool alpha = false;
  std::unique_ptr<StreamingGrid> reader = OpenInputImage<float>(path.c_str(), image.width, image.height, alpha);
  EXPECT_TRUE(reader) << path;
  if (!reader) return image;
  image.channels = alpha ? 4 : 3;
  image.values.resize(static_cast<size_t>(image.channels) * image.width * image.height);
  for (int y = 0; y < image.height; y++) {
    const float* row = static_cast<const float*>((*reader)[y]);
    for (int c = 0; c < image.channels; c++)
      for (int x = 0; x < image.width; x++)
        image.values[(static_cast<size_t>(c) * image.height + y) * image.width + x] = row[c * image.width + x];
    reader->advance();
  }
  return image;
}

// The storage of a TIFF file as libtiff reads its first directory; bits 0 when libtiff cannot open it.
struct TIFFFields {
  bool bigTIFF = false;
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, sampleFormat = SAMPLEFORMAT_UINT, samplesPerPixel = 0, compression = COMPRESSION_NONE;
  uint16_t extraSamples = 0, extraSample = 0;  // their count, and the kind of the first
};

inline TIFFFields ReadTIFFFields(const std::string& path) {
  TIFFFields fields;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return fields;
  fields.bigTIFF = TIFFIsBigTIFF(tiff) != 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &fields.width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &fields.height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &fields.bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &fields.sampleFormat);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &fields.samplesPerPixel);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &fields.compression);
  uint16_t* kinds = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &fields.extraSamples, &kinds) && fields.extraSamples > 0)
    fields.extraSample = kinds[0];
  TIFFClose(tiff);
  return fields;
}

// The samples of a strip-organised, one-plane TIFF file as libtiff decodes them, interleaved, in the working range
// 0..255 (8-bit as stored, 16-bit / 257, float x 255); false when libtiff fails on any row.
inline bool ReadTIFFSamples(const std::string& path, std::vector<double>& samples) {
  samples.clear();
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return false;
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, format = SAMPLEFORMAT_UINT, perPixel = 0, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &perPixel);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  bool ok = !TIFFIsTiled(tiff) && planar == PLANARCONFIG_CONTIG &&
            (bits == 8 || bits == 16 || (bits == 32 && format == SAMPLEFORMAT_IEEEFP));
  std::vector<unsigned char> row(ok ? static_cast<size_t>(TIFFScanlineSize64(tiff)) : 0);
  const size_t count = static_cast<size_t>(width) * perPixel;
  ok = ok && row.size() >= count * bits / 8;
  for (uint32_t y = 0; ok && y < height; y++) {
    ok = TIFFReadScanline(tiff, row.data(), y, 0) >= 0;
    for (size_t i = 0; ok && i < count; i++) {
      if (bits == 8) {
        samples.push_back(row[i]);
      } else if (bits == 16) {
        uint16_t value;
        memcpy(&value, row.data() + 2 * i, 2);
        samples.push_back(value / 257.0);
      } else {
        float value;
        memcpy(&value, row.data() + 4 * i, 4);
        samples.push_back(value * 255.0);
      }
    }
  }
  TIFFClose(tiff);
  return ok;
}

// The stored numbers of a label image, row by row; empty when it cannot be read.
inline std::vector<int> ReadLabels(const std::string& path, int& width, int& height) {
  bool alpha = false;
  std::unique_ptr<StreamingGrid> reader = OpenInputImage<int>(path.c_str(), width, height, alpha);
  std::vector<int> labels;
  if (!reader) return labels;
  for (int y = 0; y < height; y++) {
    const int* row = static_cast<const int*>((*reader)[y]);
    labels.insert(labels.end(), row, row + width);
    reader->advance();
  }
  return labels;
}

// A PNG file's bit depth and colour type from its header (IHDR, bytes 24 and 25); 0, 0 when it is no PNG.
struct PNGHeader {
  int bitDepth = 0, colourType = 0;
};

inline PNGHeader ReadPNGHeader(const std::string& path) {
  PNGHeader header;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return header;
  unsigned char bytes[26];
  const bool whole = fread(bytes, 1, sizeof bytes, file) == sizeof bytes;
  fclose(file);
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!whole || !std::equal(kSignature, kSignature + 8, bytes)) return header;
  header.bitDepth = bytes[24];
  header.colourType = bytes[25];
  return header;
}
