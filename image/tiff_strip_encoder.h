// The strips of a TIFF image compressed on threads of their own, each through an in-memory libtiff handle, and stored in order.
#pragma once

#include <tiffio.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// Takes the strips of an image in order and encodes each with libtiff's own codec on one of
// `threads` threads, while the caller goes on forming the next. The encoded bytes are the ones
// libtiff writes for the same strip, so storing them as raw strips gives the file libtiff would
// have written. `store(strip, bytes)` is called on the caller's thread, in strip order, from
// Submit() and Finish(). At most twice `threads` strips are in flight. `path` names the file in
// messages; an encoding that fails ends the process.
class TIFFStripEncoder {
 public:
  using StoreFunction = std::function<void(uint32_t strip, const std::string& bytes)>;
  TIFFStripEncoder(const TIFFStripFormat& format, int threads, std::string path, StoreFunction store);
  ~TIFFStripEncoder();
  TIFFStripEncoder(const TIFFStripEncoder&) = delete;
  TIFFStripEncoder& operator=(const TIFFStripEncoder&) = delete;

  // The next strip: `rows` rows of interleaved samples in `samples`, which the encoder takes.
  void Submit(std::vector<unsigned char> samples, uint32_t rows);
  // Returns once every strip submitted is encoded and stored.
  void Finish();

 private:
  struct Strip {
    uint32_t index = 0, rows = 0;
    std::vector<unsigned char> samples;
    std::string encoded;
    bool done = false;
  };
  void Work();
  std::string Encode(Strip& strip) const;
  // Stores the encoded strips at the front of `pending`, waiting while `inFlight` or more remain.
  void StoreReady(std::unique_lock<std::mutex>& guard, size_t inFlight);

  TIFFStripFormat format;
  std::string path;
  StoreFunction store;
  size_t limit;
  uint32_t nextIndex = 0;
  std::mutex lock;
  std::condition_variable work, finished;
  std::deque<std::shared_ptr<Strip>> queue;    // submitted, not yet taken by a thread
  std::deque<std::shared_ptr<Strip>> pending;  // submitted, not yet stored, in order
  bool stop = false;
  std::vector<std::thread> workers;
};

// The threads a strip encoder of this process may use: the processors it may run on, at most 4.
int TIFFEncoderThreads();
