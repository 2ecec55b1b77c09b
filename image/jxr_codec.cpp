// A small layer over libjxr: single-frame HD Photo files written and read in row bands, read as 48-bit RGB half.
#include "image/jxr_codec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "support/fatal_error.h"
#include "support/pending_output.h"
#include "support/verbosity.h"

// The glue header defines min and max as macros; they must not leak into the code below.
#include <JXRGlue.h>
#undef min
#undef max

namespace {

// libjxr codes images in macroblock rows of 16 lines; bands are whole macroblock rows.
constexpr int kBandRows = 16;

// The descriptor of the decoding child's end of its pipe, after the standard streams.
constexpr int kChildChannelFd = 3;

// Files written here end with a checksum trailer after the HD Photo container, which other
// readers ignore: a magic word, the container's length and the CRC-32 of every byte before the
// CRC. libjxr itself notices few damaged bytes, so this is what catches a flipped bit. A
// trailer is recognised by its magic word or by its length field, so that no single flipped
// bit can make it look absent.
constexpr char kTrailerMagic[8] = {'W', 'D', 'P', 'C', 'R', 'C', '3', '2'};
constexpr size_t kTrailerBytes = 8 + 8 + 4;

// The CRC-32 of the first `bytes` bytes of the file open as `descriptor`, or false when they
// cannot all be read. Positioned reads leave the descriptor's offset, and any stream on it, alone.
bool FileChecksum(int descriptor, uint64_t bytes, uint32_t* checksum) {
  std::vector<unsigned char> chunk(1 << 20);
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t position = 0;
  while (position < bytes) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(bytes - position, chunk.size()));
    ssize_t got = pread(descriptor, chunk.data(), want, static_cast<off_t>(position));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    crc = crc32(crc, chunk.data(), static_cast<uInt>(got));
    position += static_cast<uint64_t>(got);
  }
  *checksum = static_cast<uint32_t>(crc);
  return true;
}

void PutLittleEndian(unsigned char* target, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; i++) target[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t GetLittleEndian(const unsigned char* source, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; i--) value = (value << 8) | source[i];
  return value;
}

enum class TrailerCheck { Absent, Intact, Damaged, Unreadable };

// Looks for the trailer at the end of a file of `size` bytes and verifies it.
TrailerCheck CheckTrailer(FILE* file, uint64_t size) {
  if (size < kTrailerBytes) return TrailerCheck::Absent;
  uint64_t container = size - kTrailerBytes;
  unsigned char trailer[kTrailerBytes];
  if (fseeko(file, static_cast<off_t>(container), SEEK_SET) != 0 ||
      fread(trailer, 1, kTrailerBytes, file) != kTrailerBytes)
    return TrailerCheck::Unreadable;
  bool magic = std::memcmp(trailer, kTrailerMagic, sizeof(kTrailerMagic)) == 0;
  bool length = GetLittleEndian(trailer + 8, 8) == container;
  if (!magic && !length) return TrailerCheck::Absent;
  uint32_t checksum;
  if (!FileChecksum(fileno(file), size - 4, &checksum)) return TrailerCheck::Unreadable;
  return magic && length && checksum == GetLittleEndian(trailer + 16, 4) ? TrailerCheck::Intact
                                                                         : TrailerCheck::Damaged;
}

// Whether the bytes from the container's end `containerEnd` to the end of the file are the
// start of a trailer that was cut off.
bool IsCutTrailer(FILE* file, uint64_t containerEnd, uint64_t size) {
  if (containerEnd >= size || size - containerEnd >= kTrailerBytes) return false;
  size_t present = static_cast<size_t>(size - containerEnd);
  unsigned char expected[kTrailerBytes], found[kTrailerBytes];
  std::memcpy(expected, kTrailerMagic, sizeof(kTrailerMagic));
  PutLittleEndian(expected + 8, containerEnd, 8);
  if (fseeko(file, static_cast<off_t>(containerEnd), SEEK_SET) != 0 || fread(found, 1, present, file) != present)
    return false;
  return std::memcmp(found, expected, std::min<size_t>(present, 16)) == 0;
}

// How the samples of one stored format sit in a pixel.
enum class SampleType { UInt8, UInt16, Half, Float };

struct FormatInfo {
  JxrPixelFormat format;
  const PKPixelFormatGUID* guid;
  const char* name;
  int bytesPerPixel;
  SampleType sample;
  bool blueFirst;  // channel 0 is the third sample
  bool gray;       // one sample, copied to all three channels
  bool alpha;      // a fourth sample that the reader drops
};

const FormatInfo kFormats[] = {
    {JxrPixelFormat::RGBHalf48, &GUID_PKPixelFormat48bppRGBHalf, "48bppRGBHalf", 6, SampleType::Half, false, false,
     false},
    {JxrPixelFormat::RGBHalf64, &GUID_PKPixelFormat64bppRGBHalf, "64bppRGBHalf", 8, SampleType::Half, false, false,
     false},
    {JxrPixelFormat::RGBAHalf64, &GUID_PKPixelFormat64bppRGBAHalf, "64bppRGBAHalf", 8, SampleType::Half, false,
     false, true},
    {JxrPixelFormat::RGB24, &GUID_PKPixelFormat24bppRGB, "24bppRGB", 3, SampleType::UInt8, false, false, false},
    {JxrPixelFormat::BGR24, &GUID_PKPixelFormat24bppBGR, "24bppBGR", 3, SampleType::UInt8, true, false, false},
    {JxrPixelFormat::BGR32, &GUID_PKPixelFormat32bppBGR, "32bppBGR", 4, SampleType::UInt8, true, false, false},
    {JxrPixelFormat::BGRA32, &GUID_PKPixelFormat32bppBGRA, "32bppBGRA", 4, SampleType::UInt8, true, false, true},
    {JxrPixelFormat::RGB48, &GUID_PKPixelFormat48bppRGB, "48bppRGB", 6, SampleType::UInt16, false, false, false},
    {JxrPixelFormat::RGBA64, &GUID_PKPixelFormat64bppRGBA, "64bppRGBA", 8, SampleType::UInt16, false, false, true},
    {JxrPixelFormat::RGBFloat96, &GUID_PKPixelFormat96bppRGBFloat, "96bppRGBFloat", 12, SampleType::Float, false,
     false, false},
    {JxrPixelFormat::RGBFloat128, &GUID_PKPixelFormat128bppRGBFloat, "128bppRGBFloat", 16, SampleType::Float,
     false, false, false},
    {JxrPixelFormat::RGBAFloat128, &GUID_PKPixelFormat128bppRGBAFloat, "128bppRGBAFloat", 16, SampleType::Float,
     false, false, true},
    {JxrPixelFormat::Gray8, &GUID_PKPixelFormat8bppGray, "8bppGray", 1, SampleType::UInt8, false, true, false},
    {JxrPixelFormat::Gray16, &GUID_PKPixelFormat16bppGray, "16bppGray", 2, SampleType::UInt16, false, true, false},
};

const FormatInfo& Info(JxrPixelFormat format) {
  for (const FormatInfo& info : kFormats)
    if (info.format == format) return info;
  return kFormats[0];
}

const FormatInfo* FindFormat(const PKPixelFormatGUID& guid) {
  for (const FormatInfo& info : kFormats)
    if (IsEqualGUID(*info.guid, guid)) return &info;
  return nullptr;
}

// One stored sample as a value of the file's 0 to 1 range.
float SampleValue(const uint8_t* pixel, SampleType type, int index) {
  switch (type) {
    case SampleType::UInt8:
      return pixel[index] / 255.0f;
    case SampleType::UInt16: {
      uint16_t value;
      std::memcpy(&value, pixel + 2 * index, 2);
      return value / 65535.0f;
    }
    case SampleType::Half: {
      uint16_t bits;
      std::memcpy(&bits, pixel + 2 * index, 2);
      half value;
      value.setBits(bits);
      return value;
    }
    case SampleType::Float: {
      float value;
      std::memcpy(&value, pixel + 4 * index, 4);
      return value;
    }
  }
  return 0;
}

// Converts one row of a stored format to 48-bit RGB half. Half samples are copied bit for bit;
// the others are rounded to the nearest half, which maps every 8-bit level v back to exactly v
// when the reader multiplies by 255.
void ConvertRow(const FormatInfo& info, const uint8_t* stored, half* out, int width) {
  for (int x = 0; x < width; x++) {
    const uint8_t* pixel = stored + static_cast<size_t>(x) * info.bytesPerPixel;
    half* target = out + 3 * static_cast<size_t>(x);
    for (int c = 0; c < 3; c++) {
      int index = info.gray ? 0 : (info.blueFirst ? 2 - c : c);
      if (info.sample == SampleType::Half) {
        uint16_t bits;
        std::memcpy(&bits, pixel + 2 * index, 2);
        target[c].setBits(bits);
      } else {
        target[c] = half(SampleValue(pixel, info.sample, index));
      }
    }
  }
}

// ---- File stream: libjxr reads and writes through these calls on a FILE of ours (the pending
// output's when encoding, the opened input's when decoding), never reopening the file by name. ----

ERR StreamClose(WMPStream** stream) {
  std::free(*stream);  // the FILE belongs to whoever made the stream, who checks and closes it
  *stream = nullptr;
  return WMP_errSuccess;
}

Bool StreamEnd(WMPStream* stream) { return feof(stream->state.file.pFile) != 0; }

ERR StreamRead(WMPStream* stream, void* data, size_t bytes) {
  return fread(data, 1, bytes, stream->state.file.pFile) == bytes ? WMP_errSuccess : WMP_errFileIO;
}

ERR StreamWrite(WMPStream* stream, const void* data, size_t bytes) {
  if (bytes == 0) return WMP_errSuccess;
  return fwrite(data, 1, bytes, stream->state.file.pFile) == bytes ? WMP_errSuccess : WMP_errFileIO;
}

ERR StreamSetPos(WMPStream* stream, size_t position) {
  if (position > static_cast<size_t>(LLONG_MAX)) return WMP_errFileIO;
  return fseeko(stream->state.file.pFile, static_cast<off_t>(position), SEEK_SET) == 0 ? WMP_errSuccess
                                                                                       : WMP_errFileIO;
}

ERR StreamGetPos(WMPStream* stream, size_t* position) {
  off_t offset = ftello(stream->state.file.pFile);
  if (offset < 0) return WMP_errFileIO;
  *position = static_cast<size_t>(offset);
  return WMP_errSuccess;
}

WMPStream* CreateFileStream(FILE* file) {
  auto* stream = static_cast<WMPStream*>(std::calloc(1, sizeof(WMPStream)));
  if (!stream) return nullptr;
  stream->state.file.pFile = file;
  stream->fMem = FALSE;
  stream->Close = StreamClose;
  stream->EOS = StreamEnd;
  stream->Read = StreamRead;
  stream->Write = StreamWrite;
  stream->SetPos = StreamSetPos;
  stream->GetPos = StreamGetPos;
  return stream;
}

// Lossless coding: quantisation index 1 on every channel, all subbands, full 4:4:4 colour.
// Spatial order lets the encoder write each macroblock row as it comes, so that its memory
// does not grow with the image height.
CWMIStrCodecParam LosslessParameters() {
  CWMIStrCodecParam parameters;
  std::memset(&parameters, 0, sizeof(parameters));
  parameters.bVerbose = FALSE;
  parameters.uiDefaultQPIndex = 1;
  parameters.uiDefaultQPIndexAlpha = 1;
  parameters.cfColorFormat = YUV_444;
  parameters.bdBitDepth = BD_LONG;
  parameters.olOverlap = OL_ONE;
  parameters.bfBitstreamFormat = SPATIAL;
  parameters.bProgressiveMode = FALSE;
  parameters.sbSubband = SB_ALL;
  parameters.uAlphaMode = 0;
  parameters.cNumOfSliceMinus1H = 0;
  parameters.cNumOfSliceMinus1V = 0;
  return parameters;
}

[[noreturn]] void FailCall(const std::string& path, const char* message, ERR error) {
  FatalError("%s: %s failed (libjxr error %ld)\n", path.c_str(), message, static_cast<long>(error));
}

// ---- Decoder child: the messages it sends up the pipe. ----

// The decoding steps, in call order, each with the message that names it.
enum DecodeStep : int32_t {
  kOpenStep,
  kFrameCountStep,
  kFrameStep,
  kSizeStep,
  kFormatStep,
  kBufferStep,
  kBandStep
};
const char* const kDecodeStepMessages[] = {"CreadDecoderFromFilename", "GetFrameCount", "GetFrame",  "GetSize",
                                           "GetPixelFormat",           "Initialize",    "CopyPixels"};

enum RecordKind : int32_t { kEnter, kFailed, kDamaged, kTruncated, kFrameCount, kSize, kFormat, kReady, kBand };

// One message from the child. kBand is followed by `value` rows of 3·width halves.
struct Record {
  int32_t kind;
  int32_t value;
  int64_t detail;
  int64_t extra;
};

class ChildChannel {
 public:
  explicit ChildChannel(int fd) : fd(fd) {}
  // A write that fails means that the reader has gone: the child just ends.
  void send(const void* data, size_t bytes) {
    const char* next = static_cast<const char*>(data);
    while (bytes > 0) {
      ssize_t written = write(fd, next, bytes);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) _exit(0);
      next += written;
      bytes -= static_cast<size_t>(written);
    }
  }
  void send(RecordKind kind, int32_t value, int64_t detail = 0, int64_t extra = 0) {
    Record record = {kind, value, detail, extra};
    send(&record, sizeof(record));
  }
  void enter(DecodeStep step) { send(kEnter, step); }
  // `systemError` is the errno of a failed system call, or 0.
  [[noreturn]] void fail(DecodeStep step, ERR error, int systemError = 0) {
    send(kFailed, step, error, systemError);
    _exit(0);
  }

 private:
  int fd;
};

// Runs in the child: opens the file, reports its shape and streams every row.
[[noreturn]] void DecodeInChild(const char* path, int fd) {
  ChildChannel channel(fd);
  ERR error;

  channel.enter(kOpenStep);
  errno = 0;
  FILE* file = fopen(path, "rb");
  struct stat status;
  if (file && fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode))
    channel.fail(kOpenStep, WMP_errFileIO, EISDIR);
  off_t size = file && fseeko(file, 0, SEEK_END) == 0 ? ftello(file) : -1;
  if (size < 0) channel.fail(kOpenStep, WMP_errFileIO, errno);
  TrailerCheck trailer = CheckTrailer(file, static_cast<uint64_t>(size));
  if (trailer == TrailerCheck::Unreadable) channel.fail(kOpenStep, WMP_errFileIO, errno);
  if (trailer == TrailerCheck::Damaged) {
    channel.send(kDamaged, kOpenStep);
    _exit(0);
  }
  WMPStream* stream = nullptr;
  PKImageDecode* decoder = nullptr;
  // The decoder reads the very file that was measured and checked above.
  if (fseeko(file, 0, SEEK_SET) != 0) channel.fail(kOpenStep, WMP_errFileIO, errno);
  if (!(stream = CreateFileStream(file))) channel.fail(kOpenStep, WMP_errOutOfMemory);
  if (Failed(error = PKImageDecode_Create_WMP(&decoder))) channel.fail(kOpenStep, error);
  if (Failed(error = decoder->Initialize(decoder, stream))) channel.fail(kOpenStep, error);
  decoder->fStreamOwner = TRUE;
  // libjxr reads past the end of a file as if the data were there: a cut file would decode
  // without complaint. The container's index says where its coded data ends.
  const WmpDEMisc& index = decoder->WMP.wmiDEMisc;
  uint64_t dataEnd = 0;
  if (index.uImageByteCount > 0) dataEnd = static_cast<uint64_t>(index.uImageOffset) + index.uImageByteCount;
  if (index.uAlphaByteCount > 0) {
    // jxrlib's own encoder stores the end of a planar alpha plane where its byte count belongs;
    // either reading must lie inside the file.
    uint64_t alphaEnd = static_cast<uint64_t>(index.uAlphaOffset) + index.uAlphaByteCount;
    if (alphaEnd > static_cast<uint64_t>(size) && index.uAlphaByteCount > index.uAlphaOffset)
      alphaEnd = index.uAlphaByteCount;
    dataEnd = std::max(dataEnd, alphaEnd);
  }
  if (dataEnd > static_cast<uint64_t>(size)) {
    channel.send(kTruncated, kOpenStep, size, static_cast<int64_t>(dataEnd));
    _exit(0);
  }
  if (trailer == TrailerCheck::Absent && IsCutTrailer(file, dataEnd, static_cast<uint64_t>(size))) {
    channel.send(kDamaged, kOpenStep);
    _exit(0);
  }

  channel.enter(kFrameCountStep);
  U32 frames = 0;
  if (Failed(error = decoder->GetFrameCount(decoder, &frames))) channel.fail(kFrameCountStep, error);
  channel.send(kFrameCount, static_cast<int32_t>(std::min<U32>(frames, INT32_MAX)));
  if (frames != 1) _exit(0);

  channel.enter(kFrameStep);
  if (Failed(error = decoder->SelectFrame(decoder, 0))) channel.fail(kFrameStep, error);

  channel.enter(kSizeStep);
  I32 width = 0, height = 0;
  if (Failed(error = decoder->GetSize(decoder, &width, &height))) channel.fail(kSizeStep, error);
  if (width <= 0 || height <= 0) channel.fail(kSizeStep, WMP_errInvalidParameter);
  channel.send(kSize, width, height);

  channel.enter(kFormatStep);
  PKPixelFormatGUID guid;
  if (Failed(error = decoder->GetPixelFormat(decoder, &guid))) channel.fail(kFormatStep, error);
  const FormatInfo* info = FindFormat(guid);
  channel.send(kFormat, info ? static_cast<int32_t>(info - kFormats) : -1);
  if (!info) _exit(0);

  channel.enter(kBufferStep);
  size_t storedRowBytes = static_cast<size_t>(width) * info->bytesPerPixel;
  size_t halfRowValues = static_cast<size_t>(width) * 3;
  // libjxr takes the row stride as 32 bits: a wider row is refused before its band is allocated.
  if (storedRowBytes > UINT32_MAX) channel.fail(kBufferStep, WMP_errInvalidParameter);
  auto* stored = static_cast<uint8_t*>(std::malloc(storedRowBytes * kBandRows));
  auto* converted = static_cast<half*>(std::malloc(halfRowValues * sizeof(half) * kBandRows));
  if (!stored || !converted) channel.fail(kBufferStep, WMP_errOutOfMemory);
  channel.send(kReady, 0);

  channel.enter(kBandStep);
  for (I32 top = 0; top < height; top += kBandRows) {
    I32 rows = std::min<I32>(kBandRows, height - top);
    PKRect rectangle = {0, top, width, rows};
    if (Failed(error = decoder->Copy(decoder, &rectangle, stored, static_cast<U32>(storedRowBytes))))
      channel.fail(kBandStep, error);
    // libjxr would decode bytes that vanished as if they were there: a file cut while it is read
    // is refused like one that was cut before.
    if (fstat(fileno(file), &status) != 0) channel.fail(kBandStep, WMP_errFileIO, errno);
    if (static_cast<uint64_t>(status.st_size) < std::max<uint64_t>(dataEnd, static_cast<uint64_t>(size))) {
      channel.send(kTruncated, kBandStep, status.st_size, static_cast<int64_t>(std::max<uint64_t>(dataEnd, size)));
      _exit(0);
    }
    for (I32 row = 0; row < rows; row++)
      ConvertRow(*info, stored + row * storedRowBytes, converted + row * halfRowValues, width);
    channel.send(kBand, rows);
    channel.send(converted, halfRowValues * sizeof(half) * rows);
  }
  _exit(0);
}

}  // namespace

int JxrBytesPerPixel(JxrPixelFormat format) { return Info(format).bytesPerPixel; }

const char* JxrPixelFormatName(JxrPixelFormat format) { return Info(format).name; }

// ---- Encoder ----

JxrEncoder::JxrEncoder(const char* filePath, int width, int height, JxrPixelFormat format)
    : path(filePath), height(height) {
  const FormatInfo& info = Info(format);
  output = std::make_unique<PendingOutput>(path);
  stream = CreateFileStream(output->stream());
  if (!stream) FailCall(path, "CreateStream", WMP_errOutOfMemory);
  ERR error;
  if (Failed(error = PKImageEncode_Create_WMP(&encoder))) FailCall(path, "CreateEncoder", error);
  CWMIStrCodecParam parameters = LosslessParameters();
  if (Failed(error = encoder->Initialize(encoder, stream, &parameters, sizeof(parameters))))
    FailCall(path, "Initialize", error);
  // libjxr asserts on an empty image; a too wide row would overflow the band's stride.
  if (width <= 0 || height <= 0 || width > INT_MAX / kBandRows / info.bytesPerPixel)
    FailCall(path, "SetSize", WMP_errInvalidParameter);
  if (Failed(error = encoder->SetSize(encoder, width, height))) FailCall(path, "SetSize", error);
  // Banded alpha coding needs a temporary file or leaks inside libjxr; nothing here writes alpha.
  if (info.alpha) FailCall(path, "SetPixelFormat", WMP_errUnsupportedFormat);
  if (Failed(error = encoder->SetPixelFormat(encoder, *info.guid))) FailCall(path, "SetPixelFormat", error);
  if (!IsEqualGUID(encoder->guidPixFormat, *info.guid)) FatalError("%s: SetPixelFormat failed after all\n", path.c_str());
  rowBytes = width * info.bytesPerPixel;
  band = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(rowBytes) * kBandRows));
  if (!band) FailCall(path, "WritePixels", WMP_errOutOfMemory);
}

JxrEncoder::~JxrEncoder() {
  // An encoder dropped before finish() leaves no file: the pending output removes it. libjxr
  // frees a banded encoding only once it is complete, so the rest of the image is sent black first.
  if (encoder && bandsBegun) {
    std::memset(band, 0, static_cast<size_t>(rowBytes) * kBandRows);
    while (rowsWritten < height) {
      int rows = std::min(kBandRows - bandRows, height - rowsWritten);
      bandRows += rows;
      rowsWritten += rows;
      if (Failed(
              encoder->WritePixelsBanded(encoder, bandRows, band, rowBytes, rowsWritten == height ? TRUE : FALSE)))
        break;
      bandRows = 0;
    }
    if (rowsWritten == height) encoder->WritePixelsBandedEnd(encoder);
  }
  if (encoder)
    encoder->Release(&encoder);  // also closes the stream
  else if (stream)
    StreamClose(&stream);
  std::free(band);
}

void JxrEncoder::writeRow(const void* pixels) {
  if (rowsWritten >= height) FailCall(path, "WritePixels", WMP_errOutOfSequence);
  std::memcpy(band + static_cast<size_t>(bandRows) * rowBytes, pixels, rowBytes);
  bandRows++;
  rowsWritten++;
  if (bandRows == kBandRows || rowsWritten == height) flushBand();
}

void JxrEncoder::flushBand() {
  ERR error;
  if (!bandsBegun) {
    if (Failed(error = encoder->WritePixelsBandedBegin(encoder, nullptr))) FailCall(path, "WritePixels", error);
    bandsBegun = true;
  }
  bool last = rowsWritten == height;
  if (Failed(error = encoder->WritePixelsBanded(encoder, bandRows, band, rowBytes, last ? TRUE : FALSE)))
    FailCall(path, "WritePixels", error);
  bandRows = 0;
}

void JxrEncoder::finish() {
  if (rowsWritten != height) FailCall(path, "Commit1", WMP_errOutOfSequence);
  ERR error;
  if (Failed(error = encoder->WritePixelsBandedEnd(encoder))) FailCall(path, "Commit1", error);
  // Releasing the encoder closes the stream through StreamClose.
  stream = nullptr;
  if (Failed(error = encoder->Release(&encoder))) FailCall(path, "Commit2", error);
  encoder = nullptr;
  appendTrailer();
  output->commit();
}

void JxrEncoder::appendTrailer() {
  FILE* file = output->stream();
  if (fflush(file) != 0 || fseeko(file, 0, SEEK_END) != 0) FatalSystemError("%s: Commit2 failed\n", path.c_str());
  off_t container = ftello(file);
  if (container < 0) FatalSystemError("%s: Commit2 failed\n", path.c_str());
  unsigned char trailer[kTrailerBytes];
  std::memcpy(trailer, kTrailerMagic, sizeof(kTrailerMagic));
  PutLittleEndian(trailer + 8, static_cast<uint64_t>(container), 8);
  uint32_t checksum;
  // Read back through the file's own descriptor, never by its name.
  if (!FileChecksum(output->descriptor(), static_cast<uint64_t>(container), &checksum))
    FatalSystemError("%s: Commit2 failed\n", path.c_str());
  checksum = static_cast<uint32_t>(crc32(checksum, trailer, 16));
  PutLittleEndian(trailer + 16, checksum, 4);
  if (fwrite(trailer, 1, kTrailerBytes, file) != kTrailerBytes) FatalSystemError("%s: Commit2 failed\n", path.c_str());
}

// ---- Decoder ----

JxrDecoder::JxrDecoder(const char* filePath) : path(filePath) {
  // The decoding process stands for the imaging component's instance.
  int fds[2];
  if (pipe(fds) != 0) FatalSystemError("%s: CoCreateInstance failed\n", path.c_str());
  fflush(nullptr);
  pid_t reader = getpid();
  child = fork();
  if (child < 0) FatalSystemError("%s: CoCreateInstance failed\n", path.c_str());
  if (child == 0) {
    // The child ends with the thread that made it, even while it is still decoding.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != reader) _exit(0);
    // The child keeps only the standard streams and its end of the pipe. Holding the read end
    // of another decoder's pipe would keep that decoder waiting after its reader has gone.
    int channel = fds[1];
    if (channel != kChildChannelFd) {
      dup2(channel, kChildChannelFd);
      channel = kChildChannelFd;
    }
    if (close_range(kChildChannelFd + 1, ~0U, 0) != 0)
      for (int fd = kChildChannelFd + 1; fd < 4096; fd++) close(fd);
    signal(SIGPIPE, SIG_DFL);
    // libjxr prints its own warnings (an unknown tag, say) on the standard streams; everything
    // the reader needs travels through the pipe, so they are shown only with --verbose.
    if (verbosityLevel < 2) {
      int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (nothing >= 0) {
        dup2(nothing, STDOUT_FILENO);
        dup2(nothing, STDERR_FILENO);
        close(nothing);
      }
    }
    // A decoder that crashes on a damaged file leaves no core file behind.
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // libjxr sizes its buffers by the header alone: a few hundred damaged bytes can claim a width
    // that takes more memory than the machine has, which the kernel would settle by killing. The
    // child may take at most half the machine's memory beyond what it holds now; past that
    // libjxr's allocations fail and the decode is refused.
    long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    unsigned long long heldPages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
      if (fscanf(statm, "%llu", &heldPages) != 1) heldPages = 0;
      fclose(statm);
    }
    if (pages > 0 && pageSize > 0 && heldPages > 0) {
      rlim_t bytes = static_cast<rlim_t>(heldPages + static_cast<unsigned long long>(pages) / 2) *
                     static_cast<rlim_t>(pageSize);
      struct rlimit space = {bytes, bytes};
      setrlimit(RLIMIT_AS, &space);
    }
    DecodeInChild(path.c_str(), channel);
  }
  close(fds[1]);
  pipeFd = fds[0];
  // A larger pipe lets the child decode the next band while this side converts the last.
  fcntl(pipeFd, F_SETPIPE_SZ, 1 << 20);

  const char* step = kDecodeStepMessages[kOpenStep];
  Record record;
  for (;;) {
    if (!receive(&record, sizeof(record))) failAfterLostChild(step);
    switch (record.kind) {
      case kEnter:
        if (record.value >= kOpenStep && record.value <= kBandStep) step = kDecodeStepMessages[record.value];
        break;
      case kFailed:
        if (record.extra != 0)
          FatalError("%s: %s failed (libjxr error %ld: %s)\n", path.c_str(), step, static_cast<long>(record.detail),
                     strerror(static_cast<int>(record.extra)));
        FailCall(path, step, static_cast<ERR>(record.detail));
      case kDamaged:
        FatalError("%s: %s failed (checksum mismatch: the file is damaged)\n", path.c_str(), step);
      case kTruncated:
        FatalError("%s: %s failed (file truncated: %lld bytes, the image data ends at byte %lld)\n", path.c_str(), step,
                   static_cast<long long>(record.detail), static_cast<long long>(record.extra));
      case kFrameCount:
        if (record.value != 1) FatalError("%s: Frame count error: %d != 1\n", path.c_str(), record.value);
        break;
      case kSize:
        imageWidth = record.value;
        imageHeight = static_cast<int>(record.detail);
        break;
      case kFormat:
        if (record.value < 0 || record.value >= static_cast<int32_t>(sizeof(kFormats) / sizeof(kFormats[0])))
          FatalError("%s: Can't convert  source to destination\n", path.c_str());
        format = kFormats[record.value].format;
        break;
      case kReady:
        return;
      default:
        failAfterLostChild(step);
    }
  }
}

JxrDecoder::~JxrDecoder() {
  // Closing the pipe ends a child that still has rows to send.
  if (pipeFd >= 0) close(pipeFd);
  if (child > 0) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void JxrDecoder::readRow(half* row) {
  const char* message = kDecodeStepMessages[kBandStep];
  if (rowsRead >= imageHeight) FailCall(path, message, WMP_errOutOfSequence);
  if (rowsLeftInBand == 0) {
    Record record;
    if (!receive(&record, sizeof(record))) failAfterLostChild(message);
    if (record.kind == kEnter) {
      if (!receive(&record, sizeof(record))) failAfterLostChild(message);
    }
    if (record.kind == kFailed) FailCall(path, message, static_cast<ERR>(record.detail));
    if (record.kind == kTruncated)
      FatalError("%s: %s failed (file truncated while it was read: %lld bytes, the image data ends at byte %lld)\n",
                 path.c_str(), message, static_cast<long long>(record.detail), static_cast<long long>(record.extra));
    if (record.kind != kBand || record.value <= 0 || record.value > imageHeight - rowsRead)
      failAfterLostChild(message);
    rowsLeftInBand = record.value;
  }
  if (!receive(row, static_cast<size_t>(imageWidth) * 3 * sizeof(half))) failAfterLostChild(message);
  rowsLeftInBand--;
  rowsRead++;
}

bool JxrDecoder::receive(void* data, size_t bytes) {
  char* next = static_cast<char*>(data);
  while (bytes > 0) {
    ssize_t got = read(pipeFd, next, bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    next += got;
    bytes -= static_cast<size_t>(got);
  }
  return true;
}

void JxrDecoder::failAfterLostChild(const char* message) {
  close(pipeFd);
  pipeFd = -1;
  int status = 0;
  pid_t ended;
  while ((ended = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  child = -1;
  if (ended > 0 && WIFSIGNALED(status))
    FatalError("%s: %s failed (decoder ended by signal %d: %s)\n", path.c_str(), message, WTERMSIG(status),
               strsignal(WTERMSIG(status)));
  if (ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0)
    FatalError("%s: %s failed (decoder ended with status %d)\n", path.c_str(), message, WEXITSTATUS(status));
  FatalError("%s: %s failed (decoder stopped early)\n", path.c_str(), message);
}
