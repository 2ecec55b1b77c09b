// What layermeld's tests read back from its outputs: pictures as float planes, and how a TIFF or PNG file stores them.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
