// The strips of a TIFF image compressed on threads of their own, each through an in-memory libtiff handle, and stored in order.
#include "image/tiff_strip_encoder.h"

#include <sched.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "support/fatal_error.h"

namespace {

// An in-memory file for libtiff: the bytes it writes, at the positions it seeks to.
struct MemoryFile {
  std::string bytes;
  uint64_t position = 0;
};

tmsize_t ReadMemory(thandle_t, void*, tmsize_t) { return 0; }

tmsize_t WriteMemory(thandle_t handle, void* data, tmsize_t size) {
  auto* file = static_cast<MemoryFile*>(handle);
  const uint64_t end = file->position + static_cast<uint64_t>(size);
  if (end > file->bytes.size()) file->bytes.resize(end);
  memcpy(&file->bytes[file->position], data, static_cast<size_t>(size));
  file->position = end;
  return size;
}

toff_t SeekMemory(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  if (whence == SEEK_CUR) offset += file->position;
  else if (whence == SEEK_END) offset += file->bytes.size();
  file->position = offset;
  return offset;
}

int CloseMemory(thandle_t) { return 0; }
toff_t SizeMemory(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
int MapMemory(thandle_t, void**, toff_t*) { return 0; }
void UnmapMemory(thandle_t, void*, toff_t) {}

// libtiff's complaint about an in-memory strip: nothing but memory can fail there.
int EncodeFailure(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
  char text[1024];
  vsnprintf(text, sizeof text, format, arguments);
  FatalError("Failed to write TIFF file %s: %s: %s\n", static_cast<const std::string*>(user)->c_str(),
             module ? module : "strip", text);
}

int EncodeWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

void SetTIFFStripTags(TIFF* tiff, const TIFFStripFormat& format, uint32_t height, uint32_t rowsPerStrip) {
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, format.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, format.channels);
  if (format.alpha) {
    const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, format.bitsPerSample);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, format.sampleFormat);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, format.compression);
  if (format.predictor != PREDICTOR_NONE) TIFFSetField(tiff, TIFFTAG_PREDICTOR, format.predictor);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
}

int TIFFEncoderThreads() {
  int processors = 0;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) processors = CPU_COUNT(&allowed);
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(processors, 1, 4);
}

TIFFStripEncoder::TIFFStripEncoder(const TIFFStripFormat& format, int threads, std::string path, StoreFunction store)
    : format(format), path(std::move(path)), store(std::move(store)),
      limit(static_cast<size_t>(2 * std::max(threads, 1))) {
  for (int t = 0; t < std::max(threads, 1); t++) workers.emplace_back([this] { Work(); });
}

TIFFStripEncoder::~TIFFStripEncoder() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stop = true;
  }
  work.notify_all();
  for (std::thread& worker : workers) worker.join();
}

void TIFFStripEncoder::Submit(std::vector<unsigned char> samples, uint32_t rows) {
  auto strip = std::make_shared<Strip>();
  strip->index = nextIndex++;
  strip->rows = rows;
  strip->samples = std::move(samples);
  std::unique_lock<std::mutex> guard(lock);
  queue.push_back(strip);
  pending.push_back(strip);
  work.notify_one();
  StoreReady(guard, limit);
}

void TIFFStripEncoder::Finish() {
  std::unique_lock<std::mutex> guard(lock);
  StoreReady(guard, 1);
}

void TIFFStripEncoder::StoreReady(std::unique_lock<std::mutex>& guard, size_t inFlight) {
  for (;;) {
    while (!pending.empty() && pending.front()->done) {
      std::shared_ptr<Strip> strip = pending.front();
      pending.pop_front();
      guard.unlock();
      store(strip->index, strip->encoded);
      guard.lock();
    }
    if (pending.size() < inFlight) return;
    finished.wait(guard, [this] { return pending.front()->done; });
  }
}

void TIFFStripEncoder::Work() {
  for (;;) {
    std::shared_ptr<Strip> strip;
    {
      std::unique_lock<std::mutex> guard(lock);
      work.wait(guard, [this] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      strip = queue.front();
      queue.pop_front();
    }
    std::string encoded = Encode(*strip);
    {
      std::lock_guard<std::mutex> guard(lock);
      strip->encoded = std::move(encoded);
      strip->samples = std::vector<unsigned char>();
      strip->done = true;
    }
    finished.notify_all();
  }
}

std::string TIFFStripEncoder::Encode(Strip& strip) const {
  MemoryFile file;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) FatalError("Failed to allocate buffer\n");
  TIFFOpenOptionsSetErrorHandlerExtR(options, EncodeFailure, const_cast<std::string*>(&path));
  TIFFOpenOptionsSetWarningHandlerExtR(options, EncodeWarning, nullptr);
  TIFF* tiff = TIFFClientOpenExt("strip", "w", &file, ReadMemory, WriteMemory, SeekMemory, CloseMemory, SizeMemory,
                                 MapMemory, UnmapMemory, options);
  TIFFOpenOptionsFree(options);
  if (!tiff) FatalError("Failed to write TIFF file %s: no strip encoder\n", path.c_str());
  SetTIFFStripTags(tiff, format, strip.rows, strip.rows);
  // libtiff encodes in place (the predictor's differences): the samples are not needed after.
  std::vector<unsigned char>& samples = strip.samples;
  if (TIFFWriteEncodedStrip(tiff, 0, samples.data(), static_cast<tmsize_t>(samples.size())) < 0)
    FatalError("Failed to write TIFF file %s: strip %u not encoded\n", path.c_str(), strip.index);
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  if (!TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) || !TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts) ||
      !offsets || !counts || offsets[0] + counts[0] > file.bytes.size())
    FatalError("Failed to write TIFF file %s: strip %u not encoded\n", path.c_str(), strip.index);
  std::string encoded = file.bytes.substr(static_cast<size_t>(offsets[0]), static_cast<size_t>(counts[0]));
  TIFFCleanup(tiff);
  return encoded;
}
