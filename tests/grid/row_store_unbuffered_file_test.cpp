// The file layer under the row store: direct transfers, the buffered fallback and short reads.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "grid/unbuffered_file.h"
#include "row_store_fixture.h"

namespace row_store_test {
namespace {

struct PageBuffer {
  explicit PageBuffer(size_t bytes) : data(static_cast<unsigned char*>(AllocatePageAligned(bytes))) {}
  ~PageBuffer() { FreePageAligned(data); }
  unsigned char* data;
};

TEST(RowStoreUnbufferedFile, TransfersTheDeviceRefusesFallBackToBufferedIo) {
  ScratchDirectory directory;
  const std::string path = directory.file("file.raw");
  std::unique_ptr<UnbufferedFile> file(UnbufferedFile::OpenNamed(path.c_str(), false));
  if (!file->direct()) GTEST_SKIP() << "the file system of " << path << " has no direct I/O";

  PageBuffer buffer(3 * 4096);
  ASSERT_NE(buffer.data, nullptr);
  MakeRow(buffer.data, 3 * 4096, 0, 9);
  // Page-aligned buffer, position and length: a direct transfer.
  file->write(buffer.data, 4096, 0);
  EXPECT_TRUE(file->direct());
  // A buffer one byte off any alignment: refused by direct I/O, done buffered instead.
  file->write(buffer.data + 4097, 4096, 4096);
  EXPECT_FALSE(file->direct());

  std::vector<unsigned char> expected(buffer.data, buffer.data + 4096);
  expected.insert(expected.end(), buffer.data + 4097, buffer.data + 4097 + 4096);
  EXPECT_EQ(ReadWholeFile(path), expected);

  PageBuffer back(2 * 4096);
  EXPECT_EQ(file->read(back.data, 2 * 4096, 0), 2 * 4096);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), back.data));
}

// Threads that meet transfers refused by direct I/O at the same moment each fall back to buffered
// I/O and get their bytes, whichever of them switched the file over: the others find it switched.
TEST(RowStoreUnbufferedFile, TransfersRefusedOnSeveralThreadsAtOnceAllFallBack) {
  ScratchDirectory directory;
  const std::string path = directory.file("file.raw");
  constexpr int kThreads = 4;
  std::vector<unsigned char> content = ExpectedRow(kThreads * 4096, 4, 7);
  WriteWholeFile(path, content);
  {
    std::unique_ptr<UnbufferedFile> probe(UnbufferedFile::OpenNamed(path.c_str(), false));
    if (!probe->direct()) GTEST_SKIP() << "the file system of " << path << " has no direct I/O";
  }
  std::vector<std::unique_ptr<PageBuffer>> buffers;
  for (int t = 0; t < kThreads; t++) buffers.push_back(std::make_unique<PageBuffer>(2 * 4096));
  for (int round = 0; round < 200; round++) {
    std::unique_ptr<UnbufferedFile> file(UnbufferedFile::OpenNamed(path.c_str(), false));
    std::atomic<int> ready{0};
    long long got[kThreads] = {};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; t++)
      readers.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        // One byte off any alignment: refused while the file is direct.
        got[t] = file->read(buffers[t]->data + 1, 4096, int64_t(t) * 4096);
      });
    for (std::thread& reader : readers) reader.join();
    EXPECT_FALSE(file->direct());
    for (int t = 0; t < kThreads; t++) {
      ASSERT_EQ(got[t], 4096) << "round " << round << ", thread " << t;
      ASSERT_TRUE(std::equal(content.begin() + t * 4096, content.begin() + (t + 1) * 4096, buffers[t]->data + 1))
          << "round " << round << ", thread " << t;
    }
  }
}

// An input that the page cache holds is read through the cache (another program has just written
// it: reading it directly would fetch it from the disk again); one that it does not hold is read
// directly. Either way the bytes are the file's.
TEST(RowStoreUnbufferedFile, InputsInThePageCacheAreReadThroughIt) {
  ScratchDirectory directory;
  const std::string path = directory.file("input.raw");
  {
    std::unique_ptr<UnbufferedFile> probe(UnbufferedFile::OpenNamed(path.c_str(), false));
    if (!probe->direct()) GTEST_SKIP() << "the file system of " << path << " has no direct I/O";
  }
  const size_t bytes = 64 * 4096;
  std::vector<unsigned char> contents(bytes);
  MakeRow(contents.data(), static_cast<int>(bytes), 3, 5);
  {
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fwrite(contents.data(), 1, bytes, out), bytes);
    ASSERT_EQ(fclose(out), 0);
  }
  PageBuffer back(bytes);
  {
    std::unique_ptr<UnbufferedFile> cached(UnbufferedFile::OpenNamed(path.c_str(), true));
    EXPECT_FALSE(cached->direct());
    ASSERT_EQ(cached->read(back.data, static_cast<long long>(bytes), 0), static_cast<long long>(bytes));
    EXPECT_TRUE(std::equal(contents.begin(), contents.end(), back.data));
  }
  // Written back and dropped from the cache, the same file is read directly.
  const int descriptor = open(path.c_str(), O_RDONLY);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(fdatasync(descriptor), 0);
  ASSERT_EQ(posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED), 0);
  close(descriptor);
  std::unique_ptr<UnbufferedFile> uncached(UnbufferedFile::OpenNamed(path.c_str(), true));
  EXPECT_TRUE(uncached->direct());
  memset(back.data, 0, bytes);
  ASSERT_EQ(uncached->read(back.data, static_cast<long long>(bytes), 0), static_cast<long long>(bytes));
  EXPECT_TRUE(std::equal(contents.begin(), contents.end(), back.data));
}

// Direct writes are split at file-system blocks and their partial end blocks rewritten whole; the
// file must still change exactly as under a plain write of the same bytes.
struct SplitWriteCase {
  const char* name;
  long long position;
  long long length;
  long long memoryOffset;  // of the written bytes from a page boundary
};

const SplitWriteCase kSplitWrites[] = {
    {"inside_one_block", 4096 + 1024, 1536, 1024},
    {"across_one_boundary", 4096 + 3584, 1024, 3584},
    {"whole_blocks_between_partial_ends", 512, 3 * 4096, 512},
    {"memory_not_at_the_file_offset", 1536, 2 * 4096 + 512, 0},
    {"whole_blocks_only", 4096, 2 * 4096, 0},
    {"partial_block_at_the_end_of_the_file", 4 * 4096 + 512, 2048, 512},
    {"past_the_end_of_the_file", 6 * 4096 + 1024, 4096, 1024},
};

void PrintTo(const SplitWriteCase& c, std::ostream* out) { *out << c.name; }

class RowStoreSplitWrite : public testing::TestWithParam<SplitWriteCase> {};

TEST_P(RowStoreSplitWrite, FileChangesAsUnderAPlainWrite) {
  const SplitWriteCase& c = GetParam();
  ScratchDirectory directory;
  const std::string path = directory.file("file.raw");
  std::vector<unsigned char> model = ExpectedRow(5 * 4096 - 1024, 1, 2);  // ends inside a block
  WriteWholeFile(path, model);

  PageBuffer source(size_t(c.memoryOffset + c.length));
  MakeRow(source.data + c.memoryOffset, int(c.length), 2, 3);
  {
    std::unique_ptr<UnbufferedFile> file(UnbufferedFile::OpenNamed(path.c_str(), false));
    file->write(source.data + c.memoryOffset, c.length, c.position);
  }
  if (model.size() < size_t(c.position + c.length)) model.resize(size_t(c.position + c.length), 0);
  std::copy(source.data + c.memoryOffset, source.data + c.memoryOffset + c.length, model.begin() + c.position);
  std::vector<unsigned char> file = ReadWholeFile(path);
  ASSERT_EQ(file.size(), model.size());
  EXPECT_TRUE(file == model);
}

INSTANTIATE_TEST_SUITE_P(Writes, RowStoreSplitWrite, testing::ValuesIn(kSplitWrites),
                         [](const testing::TestParamInfo<SplitWriteCase>& info) { return std::string(info.param.name); });

TEST(RowStoreUnbufferedFile, ReadsStopAtTheEndOfTheFile) {
  ScratchDirectory directory;
  const std::string path = directory.file("file.raw");
  std::vector<unsigned char> content = ExpectedRow(1000, 3, 1);
  WriteWholeFile(path, content);
  std::unique_ptr<UnbufferedFile> file(UnbufferedFile::OpenNamed(path.c_str(), true));
  PageBuffer buffer(4096);
  EXPECT_EQ(file->read(buffer.data, 4096, 0), 1000);
  EXPECT_TRUE(std::equal(content.begin(), content.end(), buffer.data));
  EXPECT_EQ(file->read(buffer.data, 512, 4096), 0);
}

// The row store on a memory file system, whether or not that offers direct I/O.
TEST(RowStoreUnbufferedFile, GridsWorkOnAMemoryFileSystem) {
  struct stat info;
  if (stat("/dev/shm", &info) != 0 || !S_ISDIR(info.st_mode)) GTEST_SKIP() << "no /dev/shm";
  ScopedEnvironment environment("TMP", "/dev/shm");
  MultiStreamIOClient client(1000, 10000);
  client.reset(false, 0);
  WritePass(client, 6);
  client.releaseBuffers();
  std::vector<LockStepStream> read = {{&client, true, 6, 1, 0}};
  RunLockStepPass(multiStreamIOServer, read);
  EXPECT_EQ(read[0].firstWrong, -1);
}

}  // namespace
}  // namespace row_store_test
