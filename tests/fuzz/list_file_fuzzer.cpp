// Fuzz target of patchmeld's input lists: the input is the image list or the position list of a small composite.
#include <Imath/half.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "patchmeld/patchmeld_entry.h"
#include "tests/fuzz/fuzz_harness.h"

#if !defined(FUZZ_IMAGE_LIST) && !defined(FUZZ_POSITION_LIST)
#error "FUZZ_IMAGE_LIST or FUZZ_POSITION_LIST names the list under test"
#endif

namespace {

// A raw typed image of width x height whose every sample is value(x, y, channel).
template <class Sample, class Value>
void WriteRawImage(const char* path, int width, int height, Value value) {
  std::vector<uint8_t> bytes(8);
  memcpy(bytes.data(), &width, 4);
  memcpy(bytes.data() + 4, &height, 4);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++) {
        Sample sample = static_cast<Sample>(value(x, y, c));
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&sample);
        bytes.insert(bytes.end(), raw, raw + sizeof(Sample));
      }
  fuzz::WriteFile(path, bytes.data(), bytes.size());
}

// Three inputs of different sizes and types and a label image that names each of them (and one
// index beyond them).
const std::set<std::string>& FixedFiles() {
  static const std::set<std::string> names = [] {
    fuzz::Sandbox();
    WriteRawImage<int16_t>("labels.int16", 7, 5, [](int x, int y, int) { return (x + 2 * y) % 4; });
    WriteRawImage<float>("a.float", 5, 4, [](int x, int y, int c) { return 10.0f * x + y + c; });
    WriteRawImage<int32_t>("b.int", 3, 6, [](int x, int y, int c) { return 200 - 7 * x - y - c; });
    WriteRawImage<half>("c.half", 8, 2, [](int x, int, int c) { return 0.5f * x + c; });
    const char list[] = "a.float b.int\nc.half\n";
    fuzz::WriteFile("fixed_list.txt", reinterpret_cast<const uint8_t*>(list), sizeof list - 1);
    return std::set<std::string>{"labels.int16", "a.float", "b.int", "c.half", "fixed_list.txt"};
  }();
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::set<std::string>& keep = FixedFiles();
  std::vector<uint8_t> text(data, data + size);
  // Names stay inside the sandbox.
  for (uint8_t& byte : text)
    if (byte == '/') byte = '_';
#if defined(FUZZ_IMAGE_LIST)
  fuzz::WriteFile("list.txt", text.data(), text.size());
  std::vector<std::string> arguments = {"--in", "list.txt", "--labels", "labels.int16", "--outX", "gx.float",
                                        "--outY", "gy.float"};
#else
  fuzz::WriteFile("positions.txt", text.data(), text.size());
  std::vector<std::string> arguments = {"--in",   "fixed_list.txt", "--positions", "positions.txt",
                                        "--labels", "labels.int16",   "--outX",      "gx.half",
                                        "--outY",   "gy.half",        "--hFill"};
#endif
  fuzz::RunGuarded([&] { fuzz::RunEntry(PatchmeldMain, "patchmeld", arguments); });
  fuzz::ClearSandbox(keep);
  return 0;
}
