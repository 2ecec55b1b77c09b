// A strip of a TIFF image compressed through an in-memory libtiff handle, as libtiff would store it.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

// The tags that decide how a strip of interleaved contiguous samples is encoded.
struct TIFFStripFormat {
  uint32_t width = 0;
  uint16_t channels = 3, bitsPerSample = 8, sampleFormat = 1, compression = 1, predictor = 1;
  bool alpha = false;  // the fourth channel is unassociated alpha
};

// Sets the tags of `format` on a TIFF being written: RGB or RGBA of contiguous samples, `height`
// rows in strips of `rowsPerStrip`.
void SetTIFFStripTags(TIFF* tiff, const TIFFStripFormat& format, uint32_t height, uint32_t rowsPerStrip);

// The bytes libtiff's codec makes of `rows` rows of interleaved samples (which it changes: the
// predictor works in place) as one strip of a file of `format`, for TIFFWriteRawStrip. Any thread
// may call it: each call has a handle of its own. `path` names the file in messages; an encoding
// that fails ends the process.
std::string EncodeTIFFStrip(const TIFFStripFormat& format, std::vector<unsigned char>& samples, uint32_t rows,
                            const std::string& path);
