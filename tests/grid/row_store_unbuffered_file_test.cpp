// The file layer under the row store: direct transfers, the buffered fallback and short reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
