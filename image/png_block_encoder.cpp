// The rows of a PNG image filtered and deflated a block at a time on threads of their own, joined into one zlib stream.
#include "image/png_block_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "support/fatal_error.h"

namespace {

// About this many bytes of rows a block (at least one row): long enough that zlib's window has
// something to find, and that a block's own start costs little.
constexpr size_t kBlockBytes = size_t(1) << 18;

inline unsigned char Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
  return static_cast<unsigned char>(pb <= pc ? b : c);
}

// The sum of a filtered row's bytes taken as signed differences, libpng's measure of a filter.
uint64_t Cost(const unsigned char* bytes, size_t count) {
  uint64_t sum = 0;
  for (size_t i = 0; i < count; i++) sum += bytes[i] < 128 ? bytes[i] : 256 - bytes[i];
  return sum;
}

struct BlockResult {
  std::string deflated;
  uint32_t adler = 1;
  size_t length = 0;  // of the filtered bytes
};

BlockResult DeflateBlock(const std::vector<unsigned char>& previous, const std::vector<unsigned char>& rows,
                         size_t rowBytes, int bytesPerPixel, bool last) {
  const size_t count = rows.size() / rowBytes;
  std::vector<unsigned char> filtered(count * (rowBytes + 1));
  for (size_t y = 0; y < count; y++) {
    const unsigned char* above = y > 0 ? &rows[(y - 1) * rowBytes] : (previous.empty() ? nullptr : previous.data());
    FilterPNGRow(&rows[y * rowBytes], above, rowBytes, bytesPerPixel, &filtered[y * (rowBytes + 1)]);
  }
  BlockResult result;
  result.length = filtered.size();
  result.adler = static_cast<uint32_t>(adler32(1L, filtered.data(), static_cast<uInt>(filtered.size())));
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    FatalError("Failed to allocate buffer\n");
  result.deflated.resize(deflateBound(&stream, static_cast<uLong>(filtered.size())) + 16);
  stream.next_in = filtered.data();
  stream.avail_in = static_cast<uInt>(filtered.size());
  stream.next_out = reinterpret_cast<Bytef*>(&result.deflated[0]);
  stream.avail_out = static_cast<uInt>(result.deflated.size());
  const int code = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  if (code != (last ? Z_STREAM_END : Z_OK) || stream.avail_in != 0) FatalError("Failed to compress a PNG block\n");
  result.deflated.resize(result.deflated.size() - stream.avail_out);
  deflateEnd(&stream);
  return result;
}

}  // namespace

void FilterPNGRow(const unsigned char* row, const unsigned char* above, size_t rowBytes, int bytesPerPixel,
                  unsigned char* out) {
  // Each encoder thread keeps one candidate row for all the rows it filters.
  thread_local std::vector<unsigned char> candidate;
  candidate.resize(rowBytes);
  uint64_t best = UINT64_MAX;
  const size_t bpp = static_cast<size_t>(bytesPerPixel);
  for (int type = 0; type < 5; type++) {
    if (above == nullptr && (type == 2)) continue;  // Up is None without a row above
    for (size_t i = 0; i < rowBytes; i++) {
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = above ? above[i] : 0;
      const int c = above && i >= bpp ? above[i - bpp] : 0;
      int predicted = 0;
      if (type == 1) predicted = a;
      else if (type == 2) predicted = b;
      else if (type == 3) predicted = (a + b) / 2;
      else if (type == 4) predicted = Paeth(a, b, c);
      candidate[i] = static_cast<unsigned char>(row[i] - predicted);
    }
    const uint64_t cost = Cost(candidate.data(), rowBytes);
    if (cost < best) {
      best = cost;
      out[0] = static_cast<unsigned char>(type);
      memcpy(out + 1, candidate.data(), rowBytes);
    }
  }
}

PNGBlockEncoder::PNGBlockEncoder(size_t rowBytes, int bytesPerPixel, uint32_t height, int threads, WriteFunction write)
    : rowBytes(rowBytes), bytesPerPixel(bytesPerPixel), height(height),
      rowsPerBlock(static_cast<uint32_t>(std::max<size_t>(1, kBlockBytes / std::max<size_t>(rowBytes, 1)))),
      write(std::move(write)) {
  block.reserve(rowsPerBlock * rowBytes);
  // Every block but the first joins the stream its predecessor left on a byte boundary.
  encoder = std::make_unique<OrderedEncoder>(threads, [this](uint32_t index, const std::string& bytes) {
    // A block's result: its filtered length (8 bytes), its Adler-32 (4) and its deflated bytes.
    uint64_t length = 0;
    uint32_t blockAdler = 1;
    memcpy(&length, bytes.data(), 8);
    memcpy(&blockAdler, bytes.data() + 8, 4);
    adler = static_cast<uint32_t>(adler32_combine(adler, blockAdler, static_cast<z_off_t>(length)));
    std::string out;
    if (index == 0) out = std::string("\x78\x9c", 2);  // deflate, 32 KiB window, default level
    out.append(bytes, 12, std::string::npos);
    this->write(out);
  });
}

void PNGBlockEncoder::AddRow(const unsigned char* row) {
  block.insert(block.end(), row, row + rowBytes);
  rowsAdded++;
  if (rowsAdded == height) return;  // the last block goes in Finish
  if (block.size() / rowBytes == rowsPerBlock) SubmitBlock(false);
}

void PNGBlockEncoder::SubmitBlock(bool last) {
  auto rows = std::make_shared<std::vector<unsigned char>>(std::move(block));
  auto above = std::make_shared<std::vector<unsigned char>>(std::move(previous));
  previous.assign(rows->end() - static_cast<std::ptrdiff_t>(rowBytes), rows->end());
  const size_t bytes = rowBytes;
  const int bpp = bytesPerPixel;
  encoder->Submit([rows, above, bytes, bpp, last] {
    BlockResult result = DeflateBlock(*above, *rows, bytes, bpp, last);
    std::string packed(12, '\0');
    const uint64_t length = result.length;
    memcpy(&packed[0], &length, 8);
    memcpy(&packed[8], &result.adler, 4);
    packed += result.deflated;
    return packed;
  });
  block = std::vector<unsigned char>();
  block.reserve(rowsPerBlock * rowBytes);
}

void PNGBlockEncoder::Finish() {
  if (!block.empty()) SubmitBlock(true);
  encoder->Finish();
  std::string checksum(4, '\0');
  for (int i = 0; i < 4; i++) checksum[i] = static_cast<char>((adler >> (24 - 8 * i)) & 0xff);
  write(checksum);
}
