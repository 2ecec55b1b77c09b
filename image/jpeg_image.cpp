// JPEG files through libjpeg: the 8-bit RGB writer, the three-component reader and their function triples.
#include "image/jpeg_image.h"

#include <csetjmp>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

#include "support/fatal_error.h"
#include "support/pending_output.h"

namespace {

// libjpeg's standard error manager, extended with the file it reports on and, while a reader
// is being opened, the point its failures return to.
struct JPEGErrors {
  jpeg_error_mgr manager;
  const char* path = nullptr;
  // The library's message of the failure that ended the reading.
  std::string message;
  bool recoveryArmed = false;
  jmp_buf recovery;
};

struct JPEGWriter {
  std::string path;
  std::unique_ptr<PendingOutput> output;
  jpeg_compress_struct info{};
  JPEGErrors errors{};
};

struct JPEGReader {
  std::string path;
  FILE* file = nullptr;
  jpeg_decompress_struct info{};
  JPEGErrors errors{};
};

JPEGErrors* ErrorsOf(j_common_ptr info) { return reinterpret_cast<JPEGErrors*>(info->err); }

// libjpeg's text for its current message.
std::string LibraryMessage(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX];
  info->err->format_message(info, text);
  return text;
}

// A fatal libjpeg error while writing: one line with the library's message (or, for a failed
// write, the system's reason), then the fatal-error path, which removes the unfinished output.
[[noreturn]] void JPEGWriteErrorExit(j_common_ptr info) {
  // libjpeg's file destination reports a failed fwrite without its errno, which is still set.
  if (info->err->msg_code == JERR_FILE_WRITE && errno != 0)
    FatalSystemError("Failed to write JPEG file: %s\n", ErrorsOf(info)->path);
  FatalError("Failed to write JPEG file: %s (libjpeg: %s)\n", ErrorsOf(info)->path, LibraryMessage(info).c_str());
}

// Reading fails back to the recovery point while the reader is opened, and ends the process
// naming the file and libjpeg's message, on one line, afterwards.
[[noreturn]] void JPEGReadFailure(j_common_ptr info) {
  JPEGErrors* errors = ErrorsOf(info);
  errors->message = LibraryMessage(info);
  if (errors->recoveryArmed) longjmp(errors->recovery, 1);
  FatalError("Failed to read JPEG file: %s (libjpeg: %s)\n", errors->path, errors->message.c_str());
}

[[noreturn]] void JPEGReadErrorExit(j_common_ptr info) { JPEGReadFailure(info); }

// libjpeg's warnings on reading report corrupt or missing data, which it would otherwise replace
// silently; they are failures here. Trace messages (positive levels) stay quiet.
void JPEGReadMessage(j_common_ptr info, int level) {
  if (level >= 0) return;
  JPEGReadFailure(info);
}

// Creates the decompression object and starts decoding; false when libjpeg failed on the way.
bool StartDecompress(JPEGReader* reader) {
  reader->errors.recoveryArmed = true;
  if (setjmp(reader->errors.recovery)) {
    reader->errors.recoveryArmed = false;
    return false;
  }
  jpeg_create_decompress(&reader->info);
  jpeg_stdio_src(&reader->info, reader->file);
  jpeg_read_header(&reader->info, TRUE);
  jpeg_start_decompress(&reader->info);
  reader->errors.recoveryArmed = false;
  return true;
}

void CloseReader(JPEGReader* reader) {
  jpeg_destroy_decompress(&reader->info);
  fclose(reader->file);
  delete reader;
}

}  // namespace

void* JPEGInitWrite(const char* path, int width, int height, int quality) {
  auto* writer = new JPEGWriter;
  writer->path = path;
  writer->output = std::make_unique<PendingOutput>(path);
  writer->info.err = jpeg_std_error(&writer->errors.manager);
  writer->errors.manager.error_exit = JPEGWriteErrorExit;
  writer->errors.path = writer->path.c_str();
  jpeg_create_compress(&writer->info);
  jpeg_stdio_dest(&writer->info, writer->output->stream());
  writer->info.image_width = static_cast<JDIMENSION>(width);
  writer->info.image_height = static_cast<JDIMENSION>(height);
  writer->info.input_components = 3;
  writer->info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&writer->info);
  jpeg_set_quality(&writer->info, quality, TRUE);
  // At high quality the colour is kept at full resolution (4:4:4), as ImageMagick does: halving
  // it would cost more than the quantisation saves.
  if (quality >= 90)
    for (int component = 0; component < writer->info.num_components; component++)
      writer->info.comp_info[component].h_samp_factor = writer->info.comp_info[component].v_samp_factor = 1;
  jpeg_start_compress(&writer->info, TRUE);
  return writer;
}

void JPEGWriteRow(unsigned char* row, void* handle) {
  auto* writer = static_cast<JPEGWriter*>(handle);
  JSAMPROW rows[1] = {row};
  jpeg_write_scanlines(&writer->info, rows, 1);
}

void JPEGFinalizeWrite(void* handle) {
  auto* writer = static_cast<JPEGWriter*>(handle);
  jpeg_finish_compress(&writer->info);
  jpeg_destroy_compress(&writer->info);
  writer->output->commit();
  delete writer;
}

void* JPEGInitRead(const char* path, int* width, int* height) {
  FILE* file = fopen(path, "rb");
  if (!file) FatalSystemError("Failed to open: %s\n", path);
  auto* reader = new JPEGReader;
  reader->path = path;
  reader->file = file;
  reader->info.err = jpeg_std_error(&reader->errors.manager);
  reader->errors.manager.error_exit = JPEGReadErrorExit;
  reader->errors.manager.emit_message = JPEGReadMessage;
  reader->errors.path = reader->path.c_str();
  if (!StartDecompress(reader))
    FatalError("Failed to read JPEG file: %s (libjpeg: %s)\n", path, reader->errors.message.c_str());
  if (reader->info.output_components != 3)
    FatalError("Only 3 components per pixel supported: %d != 3: %s\n", reader->info.output_components, path);
  *width = static_cast<int>(reader->info.output_width);
  *height = static_cast<int>(reader->info.output_height);
  return reader;
}

void JPEGReadRow(unsigned char* row, void* handle) {
  auto* reader = static_cast<JPEGReader*>(handle);
  if (reader->info.output_scanline >= reader->info.output_height)
    FatalError("Trying to read beyond the end of the jpeg file: %d >= %d\n",
               static_cast<int>(reader->info.output_scanline), static_cast<int>(reader->info.output_height));
  JSAMPROW rows[1] = {row};
  jpeg_read_scanlines(&reader->info, rows, 1);
}

void JPEGFinalizeRead(void* handle) {
  auto* reader = static_cast<JPEGReader*>(handle);
  // Finishing reads on to the end marker; a reader given up early is aborted instead, which
  // libjpeg does not treat as an error.
  if (reader->info.output_scanline >= reader->info.output_height) jpeg_finish_decompress(&reader->info);
  else jpeg_abort_decompress(&reader->info);
  CloseReader(reader);
}
