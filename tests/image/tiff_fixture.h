// TIFF test files of any layout written straight through libtiff, and a byte-level builder for hostile ones.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tiff_test {

// The layout of a test file. Samples are given interleaved, in the file's own units (0..255,
// 0..65535 or 0..1), whatever the planar configuration.
struct Layout {
  int width = 8;
  int height = 6;
  int samplesPerPixel = 3;
  int bitsPerSample = 8;
  bool floating = false;
  uint16_t photometric = PHOTOMETRIC_RGB;
  bool separate = false;
  // A positive value is the edge of square tiles in pixels, and rowsPerStrip is then ignored.
  int tileSize = 0;  // 0: strips
  int rowsPerStrip = 2;
  uint16_t compression = COMPRESSION_NONE;
  int extraSample = -1;  // EXTRASAMPLE_* of the first extra sample, -1 for no tag
  bool bigTIFF = false;
  bool hasPosition = false;
  // The position is in inches and resolution in pixels per inch; WriteTIFF uses the three just
  // when hasPosition is set.
  float xPosition = 0, yPosition = 0, resolution = 1;
  // A zero canvasWidth leaves out both canvas tags, whatever canvasHeight holds.
  uint32_t canvasWidth = 0, canvasHeight = 0;
};

// Stores one sample in host byte order. The integer casts drop any fraction, and the value must
// fit the target type, because an out-of-range conversion from double is undefined. memcpy spares
// the target any alignment requirement.
inline void StoreSample(const Layout& layout, double value, unsigned char* target) {
  if (layout.floating) {
    float f = static_cast<float>(value);
    memcpy(target, &f, 4);
  } else if (layout.bitsPerSample == 16) {
    uint16_t v = static_cast<uint16_t>(value);
    memcpy(target, &v, 2);
  } else {
    *target = static_cast<unsigned char>(value);
  }
}

// Writes the file; false when libtiff refused.
inline bool WriteTIFF(const std::string& path, const Layout& layout, const std::vector<double>& samples) {
  TIFF* tiff = TIFFOpen(path.c_str(), layout.bigTIFF ? "w8" : "w");
  if (!tiff) return false;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(layout.width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(layout.height));
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samplesPerPixel);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bitsPerSample);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, layout.floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, layout.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
  if (layout.extraSample >= 0) {
    uint16_t types[1] = {static_cast<uint16_t>(layout.extraSample)};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, types);
  }
  if (layout.hasPosition) {
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, layout.resolution);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, layout.resolution);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff, TIFFTAG_XPOSITION, layout.xPosition);
    TIFFSetField(tiff, TIFFTAG_YPOSITION, layout.yPosition);
  }
  if (layout.canvasWidth) {
    TIFFSetField(tiff, TIFFTAG_PIXAR_IMAGEFULLWIDTH, layout.canvasWidth);
    TIFFSetField(tiff, TIFFTAG_PIXAR_IMAGEFULLLENGTH, layout.canvasHeight);
  }
  const int spp = layout.samplesPerPixel;
  // Must agree with the width StoreSample writes, so a floating layout needs bitsPerSample 32.
  const size_t sampleBytes = static_cast<size_t>(layout.bitsPerSample / 8);
  // The sample (x, y, s) of the picture, or 0 beyond its edge (tile padding).
  auto sampleAt = [&](int x, int y, int s, unsigned char* target) {
    // The edge test comes before the index, so padding never reads past samples. In an 8 pixel
    // wide RGB picture, sample (2, 1, 1) is at (1 * 8 + 2) * 3 + 1 = 31.
    double value = x < layout.width && y < layout.height ? samples[(static_cast<size_t>(y) * layout.width + x) * spp + s] : 0;
    StoreSample(layout, value, target);
  };
  // Separate files hold one plane per sample with one value per pixel; contiguous files hold one
  // plane with all values of a pixel together.
  const int planes = layout.separate ? spp : 1;
  const int perPixel = layout.separate ? 1 : spp;
  bool ok = true;
  if (layout.tileSize > 0) {
    const int t = layout.tileSize;
    // libtiff refuses to write tile sizes that are not multiples of 16.
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, t);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, t);
    std::vector<unsigned char> tile(static_cast<size_t>(t) * t * perPixel * sampleBytes);
    // Edge tiles are written at full size with zero padding: 37 x 21 pixels in tiles of 16 make 3
    // x 2 tiles per plane.
    for (int plane = 0; plane < planes; plane++)
      for (int ty = 0; ty < layout.height; ty += t)
        for (int tx = 0; tx < layout.width; tx += t) {
          for (int y = 0; y < t; y++)
            for (int x = 0; x < t; x++)
              for (int s = 0; s < perPixel; s++)
                sampleAt(tx + x, ty + y, layout.separate ? plane : s,
                         tile.data() + ((static_cast<size_t>(y) * t + x) * perPixel + s) * sampleBytes);
          // After the first failure the short circuit skips the remaining writes, and the result
          // stays false.
          ok = ok && TIFFWriteTile(tiff, tile.data(), tx, ty, 0, static_cast<uint16_t>(plane)) >= 0;
        }
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
    std::vector<unsigned char> row(static_cast<size_t>(layout.width) * perPixel * sampleBytes);
    // Rows go out top to bottom, one plane after another, because a compressed strip can only be
    // encoded in sequence.
    for (int plane = 0; plane < planes; plane++)
      for (int y = 0; y < layout.height; y++) {
        for (int x = 0; x < layout.width; x++)
          for (int s = 0; s < perPixel; s++)
            sampleAt(x, y, layout.separate ? plane : s, row.data() + (static_cast<size_t>(x) * perPixel + s) * sampleBytes);
        ok = ok && TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), static_cast<uint16_t>(plane)) >= 0;
      }
  }
  // Closing flushes the last strip and writes the directory, so the file is complete only from
  // here on. It also runs after a failed write.
  TIFFClose(tiff);
  return ok;
}

// A little-endian classic TIFF made entry by entry, for headers libtiff would never write.
class HostileTIFF {
 public:
  // A tag whose values fit in the entry (count 1 of SHORT or LONG); set again, it is replaced.
  void tag(uint16_t id, uint16_t type, uint32_t value) {
    for (Entry& entry : entries)
      if (entry.id == id) {
        entry = {id, type, 1, value};
        return;
      }
    entries.push_back({id, type, 1, value});
  }
  // The file: header, the pixel bytes at offset 8, then the directory.
  std::vector<unsigned char> bytes(const std::vector<unsigned char>& pixels) const {
    std::vector<unsigned char> file = {'I', 'I', 42, 0};
    // The directory must start at an even offset: 5 pixel bytes end at 13, so it moves to 14, and
    // the padding byte below fills the gap.
    uint32_t directory = static_cast<uint32_t>(8 + pixels.size());
    directory += directory & 1;
    put32(file, directory);
    file.insert(file.end(), pixels.begin(), pixels.end());
    if (file.size() & 1) file.push_back(0);
    put16(file, static_cast<uint16_t>(entries.size()));
    // TIFF wants entries in ascending tag order. Sorting a copy lets callers add tags in any order
    // and keeps this method const.
    std::vector<Entry> sorted = entries;
    for (size_t i = 0; i < sorted.size(); i++)
      for (size_t j = i + 1; j < sorted.size(); j++)
        if (sorted[j].id < sorted[i].id) std::swap(sorted[i], sorted[j]);
    for (const Entry& entry : sorted) {
      put16(file, entry.id);
      put16(file, entry.type);
      put32(file, entry.count);
      // A SHORT fills the first two bytes of the four-byte value field, and the rest is zero.
      if (entry.type == TIFF_SHORT) {
        put16(file, static_cast<uint16_t>(entry.value));
        put16(file, 0);
      } else {
        put32(file, entry.value);
      }
    }
    // A next-directory offset of zero ends the chain.
    put32(file, 0);
    return file;
  }

 private:
  struct Entry {
    uint16_t id, type;
    uint32_t count, value;
  };
  // Shifting the bytes out makes the file little-endian on any host, matching the II mark.
  static void put16(std::vector<unsigned char>& file, uint16_t v) {
    file.push_back(static_cast<unsigned char>(v));
    file.push_back(static_cast<unsigned char>(v >> 8));
  }
  static void put32(std::vector<unsigned char>& file, uint32_t v) {
    for (int i = 0; i < 4; i++) file.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  std::vector<Entry> entries;
};

}  // namespace tiff_test
