// Damaged HD Photo files: truncated and bit-flipped inputs end with a message and status 1, never a crash.
#include "image/wdp_image.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "image/jxr_codec.h"

namespace {

using Bytes = std::vector<char>;

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& bytes, size_t length) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(length));
}

// How a read of a whole file ended, seen from outside the process that did it.
struct Outcome {
  bool exited = false;  // false: killed by a signal
  int status = -1;      // exit status, or the signal
  std::string message;  // everything written to standard error
};

// Reads every row of `path` through the float reader in a child process.
Outcome ReadInChild(const std::string& path) {
  int errors[2];
  if (pipe(errors) != 0) return {};
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(errors[1], 2);
    close(errors[0]);
    close(errors[1]);
    int width, height;
    {
      WDPRImageStream<float> reader(path.c_str(), &width, &height);
      for (int y = 0; y < reader.rows(); y++) {
        reader[y];
        reader.advance();
      }
    }
    _exit(0);
  }
  close(errors[1]);
  Outcome outcome;
  char chunk[4096];
  ssize_t got;
  while ((got = read(errors[0], chunk, sizeof(chunk))) > 0)
    outcome.message.append(chunk, static_cast<size_t>(got));
  close(errors[0]);
  int status = 0;
  waitpid(child, &status, 0);
  outcome.exited = WIFEXITED(status);
  outcome.status = outcome.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return outcome;
}

// The last line of standard error is the reader's own message; a sanitizer's report of the
// decoding child may come before it.
std::string LastLine(const std::string& text) {
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') end--;
  size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos || end == 0 ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1));
}

// Every message names the damaged file first.
const std::regex kReaderMessage(
    "/.*/damaged\\.wdp: "
    "((CreadDecoderFromFilename|GetFrameCount|GetFrame|GetSize|GetPixelFormat|Initialize|CopyPixels) failed "
    "\\((libjxr error -[0-9]+|decoder ended by signal [0-9]+: .*|decoder ended with status [0-9]+|"
    "decoder stopped early|checksum mismatch: the file is damaged|"
    "file truncated: [0-9]+ bytes, the image data ends at byte [0-9]+)\\)|Can't convert  source to destination|"
    "Frame count error: [0-9]+ != 1)");

class WDPDamageTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wdp_damage_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    original = dir + "/original.wdp";
    damaged = dir + "/damaged.wdp";
    // Two bands and a part, with a picture that is not flat, so that most bytes matter.
    const int width = 70, height = 45;
    JxrEncoder encoder(original.c_str(), width, height);
    std::vector<half> row(3 * width);
    for (int y = 0; y < height; y++) {
      for (int i = 0; i < 3 * width; i++) row[i] = half(((i * 31 + y * 17) % 97) / 64.0f - 0.5f);
      encoder.writeRow(row.data());
    }
    encoder.finish();
    file = ReadBytes(original);
    ASSERT_GT(file.size(), 1000u);
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  // The file without the checksum trailer that the encoder adds: what another writer makes.
  size_t ContainerLength() const { return file.size() - 20; }

  std::string dir, original, damaged;
  Bytes file;
};

TEST_F(WDPDamageTest, IntactFilesRead) {
  // With its checksum trailer, and without it as another writer would make it (which is also
  // what a cut exactly at the end of the container leaves: a complete image).
  const size_t lengths[] = {file.size(), ContainerLength()};
  for (size_t length : lengths) {
    SCOPED_TRACE(testing::Message() << length << " bytes");
    WriteBytes(damaged, file, length);
    Outcome outcome = ReadInChild(damaged);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0) << outcome.message;
    EXPECT_EQ(outcome.message, "");
  }
}

TEST_F(WDPDamageTest, TruncatedFilesEndWithAMessage) {
  const size_t size = file.size(), container = ContainerLength();
  const size_t lengths[] = {0,
                            1,
                            4,
                            8,
                            16,
                            40,
                            100,
                            size / 8,
                            size / 4,
                            size / 2,
                            3 * size / 4,
                            container - 100,
                            container - 1,
                            container + 8,
                            container + 12,
                            size - 1};
  for (size_t length : lengths) {
    SCOPED_TRACE(testing::Message() << "cut to " << length << " of " << size << " bytes");
    WriteBytes(damaged, file, length);
    Outcome outcome = ReadInChild(damaged);
    EXPECT_TRUE(outcome.exited) << "killed by signal " << outcome.status;
    EXPECT_EQ(outcome.status, 1) << outcome.message;
    EXPECT_TRUE(std::regex_match(LastLine(outcome.message), kReaderMessage)) << outcome.message;
  }
}

TEST_F(WDPDamageTest, EveryFlippedBitIsCaught) {
  // Bits all over the file: the container's header and index, the coded bands, and each field
  // of the trailer.
  std::vector<size_t> positions;
  for (size_t i = 0; i < 64; i++) positions.push_back(i);
  for (size_t i = 64; i < file.size(); i += file.size() / 61) positions.push_back(i);
  for (size_t i = file.size() - 20; i < file.size(); i++) positions.push_back(i);
  for (size_t position : positions) {
    int bit = static_cast<int>(position * 5 % 8);
    SCOPED_TRACE(testing::Message() << "bit " << bit << " of byte " << position);
    Bytes flipped = file;
    flipped[position] = static_cast<char>(flipped[position] ^ (1 << bit));
    WriteBytes(damaged, flipped, flipped.size());
    Outcome outcome = ReadInChild(damaged);
    EXPECT_TRUE(outcome.exited) << "killed by signal " << outcome.status;
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.message, damaged + ": CreadDecoderFromFilename failed (checksum mismatch: the file is damaged)\n");
  }
}

TEST_F(WDPDamageTest, DamagedFilesWithoutChecksumNeverCrashTheReader) {
  // Without the trailer only the decoder can notice damage. It misses much of it, and some
  // damage crashes it; the reader must then still end with a message of its own.
  const size_t container = ContainerLength();
  int refused = 0, decoderCrashes = 0;
  for (size_t trial = 0; trial < 240; trial++) {
    size_t position = (trial * 2654435761u) % container;
    int bit = static_cast<int>(trial % 8);
    SCOPED_TRACE(testing::Message() << "bit " << bit << " of byte " << position);
    Bytes flipped(file.begin(), file.begin() + static_cast<long>(container));
    flipped[position] = static_cast<char>(flipped[position] ^ (1 << bit));
    WriteBytes(damaged, flipped, flipped.size());
    Outcome outcome = ReadInChild(damaged);
    ASSERT_TRUE(outcome.exited) << "killed by signal " << outcome.status;
    if (outcome.status == 0) continue;
    EXPECT_EQ(outcome.status, 1) << outcome.message;
    EXPECT_TRUE(std::regex_match(LastLine(outcome.message), kReaderMessage)) << outcome.message;
    refused++;
    if (outcome.message.find("decoder ended") != std::string::npos) decoderCrashes++;
  }
  printf("%d of 240 flipped files without checksum refused, %d of them after the decoder crashed\n", refused,
         decoderCrashes);
}

}  // namespace
