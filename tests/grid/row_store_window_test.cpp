// The row window of a file-backed grid: bounds, repeated passes, short files and file opening.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "row_store_fixture.h"

namespace row_store_test {
namespace {

// An extended regular expression that matches `text` literally.
std::string Literal(const std::string& text) {
  std::string pattern;
  for (char ch : text) {
    // Without the backslash, a message part such as "[10, 1059]" would be read as a character set
    // and match a single character. Tabs, newlines, commas and digits pass through as they are,
    // since they already match themselves.
    if (strchr("[](){}.*+?^$|\\", ch)) pattern += '\\';
    pattern += ch;
  }
  return pattern;
}

// A 1000-byte row grid of 10000 rows has 1049-row windows (the first count of rows that reaches
// 1 MiB). Each case moves the window to `current` and asks for `row`.
struct BoundsCase {
  const char* name;
  // When false, reset() is not called and the client stays as the constructor left it; `read` then
  // has no effect and `current` has to be 0, because advance() without a pass ends the process.
  bool startPass;
  bool read;
  int current;
  int row;
  const char* message;
};

// The brackets show a half-open window: from row 10 it ends at 10 + 1049 = 1059, so 1058 is the
// last row served and 1059 is refused. The end is not cut to the grid: from row 9990 it is 11039,
// yet row 10000 is refused because the grid has only 10000 rows. Before a pass the window is [0,
// 0], which holds no row, so even row 0 is refused.
const BoundsCase kBoundsCases[] = {
    {"below_current", true, false, 10, 9, "StreamState: Index out of bounds: 9\t[10, 1059]\t1000 x 10000\n"},
    {"one_window_ahead", true, false, 10, 1059, "StreamState: Index out of bounds: 1059\t[10, 1059]\t1000 x 10000\n"},
    {"negative", true, true, 0, -1, "StreamState: Index out of bounds: -1\t[0, 1049]\t1000 x 10000\n"},
    {"past_last_row", true, true, 9990, 10000, "StreamState: Index out of bounds: 10000\t[9990, 11039]\t1000 x 10000\n"},
    {"before_any_pass", false, false, 0, 0, "StreamState: Index out of bounds: 0\t[0, 0]\t1000 x 10000\n"},
};

void PrintTo(const BoundsCase& c, std::ostream* out) { *out << c.name; }

class RowStoreBounds : public testing::TestWithParam<BoundsCase> {};

TEST_P(RowStoreBounds, RowsOutsideTheWindowEndTheProcess) {
  // In this style the child process starts the test binary again and runs this test from its
  // beginning, instead of continuing from a fork. The statements above EXPECT_EXIT therefore run
  // in the child too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const BoundsCase& c = GetParam();
  ScratchDirectory directory;
  const std::string path = directory.file("grid.raw");
  auto walk = [&](MultiStreamIOClient& client) {
    if (c.startPass) client.reset(c.read, 0);
    for (int r = 0; r < c.current; r++) client.advance();
  };
  {
    // The rows at both ends of the window are served.
    MultiStreamIOClient client(path.c_str(), 1000, 10000, true);
    walk(client);
    if (c.startPass) {
      EXPECT_NE(client[c.current], nullptr);
      // 1048 is the last offset inside a 1049-row window. For `current` 10 this asks for row 1058;
      // for 9990 the sum 11038 lies past the grid, so the last grid row, 9999, is taken instead.
      EXPECT_NE(client[std::min(c.current + 1048, 9999)], nullptr);
    }
  }
  EXPECT_EXIT(
      {
        MultiStreamIOClient client(path.c_str(), 1000, 10000, true);
        walk(client);
        client[c.row];
      },
      testing::ExitedWithCode(1), Literal(c.message));
}

INSTANTIATE_TEST_SUITE_P(Windows, RowStoreBounds, testing::ValuesIn(kBoundsCases),
                         [](const testing::TestParamInfo<BoundsCase>& info) { return std::string(info.param.name); });

TEST(RowStoreAdvance, WalkingWithoutAPassEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDirectory directory;
  const std::string path = directory.file("grid.raw");
  EXPECT_EXIT(
      {
        MultiStreamIOClient client(path.c_str(), 100, 5, true);
        client.advance();
      },
      testing::ExitedWithCode(1), Literal("Shouldn't happen: 0 0 5\n"));
}

TEST(RowStorePasses, PassesRepeatWithReleasedBuffersBetweenThem) {
  ScratchDirectory directory;
  MultiStreamIOClient client(directory.file("grid.raw").c_str(), 1000, 10000, true);

  // Write, read twice, overwrite with a different window size, read again: every pass starts
  // afresh at row 0, in either mode.
  client.reset(false, 0);
  WritePass(client, 1);
  client.releaseBuffers();
  for (int repeat = 0; repeat < 2; repeat++) {
    client.reset(true, 0);
    EXPECT_EQ(FirstWrongRow(client, 1), -1) << "read " << repeat;
    client.releaseBuffers();
  }
  // The reads after this expect pattern 2, so a row still holding pattern 1 from the first write
  // would be reported.
  std::vector<LockStepStream> overwrite = {{&client, false, 2, 1, 6000}};
  RunLockStepPass(multiStreamIOServer, overwrite);
  client.reset(true, 100);
  EXPECT_EQ(FirstWrongRow(client, 2), -1);
  client.releaseBuffers();

  // A reset without releasing first also starts over.
  client.reset(true, 0);
  // With 1049-row windows, row 5000 lies in the fifth block (rows 4196 to 5244). The reset that
  // follows has to drop this position and the buffers filled for it, or the check would start in
  // the middle of the grid.
  for (int r = 0; r < 5000; r++) client.advance();
  client.reset(true, 0);
  EXPECT_EQ(FirstWrongRow(client, 2), -1);
}

// A read pass over a file that ends inside the grid: the rows in the file come back, everything
// past its end reads as zero, even where the block buffer held earlier rows of the pass.
struct ShortFileCase {
  const char* name;
  int rowSize;
  int rows;
  long long fileBytes;
  bool threaded;
};

// 2500500 bytes are 2500 whole rows and half of row 2500. Block 2 covers rows 2098 to 3146, so it
// is partly filled, and block 3 lies wholly past the end. 12345 bytes end inside row 12 of a grid
// that fits in one block. With an empty file all 10000 rows have to be zero.
const ShortFileCase kShortFileCases[] = {
    // 1049-row blocks; the file ends inside block 2, whose buffer last held block 0.
    {"ends_in_third_block", 1000, 4000, 2500500, false},
    {"ends_in_third_block_threaded", 1000, 4000, 2500500, true},
    {"ends_in_first_block", 1000, 100, 12345, false},
    {"empty_file", 1000, 10000, 0, true},
};

void PrintTo(const ShortFileCase& c, std::ostream* out) { *out << c.name; }

class RowStoreShortFile : public testing::TestWithParam<ShortFileCase> {};

TEST_P(RowStoreShortFile, BytesPastTheEndReadAsZero) {
  const ShortFileCase& c = GetParam();
  ScratchDirectory directory;
  const std::string path = directory.file("short.raw");
  std::vector<unsigned char> content = ExpectedFile(c.rowSize, c.rows, 5);
  content.resize(size_t(c.fileBytes));
  WriteWholeFile(path, content);

  MultiStreamIOClient client(path.c_str(), c.rowSize, c.rows, false, true);
  std::vector<unsigned char> seen;
  if (c.threaded) {
    // The shared server is joined before a stream is attached to it, and started only after
    // reset() has set up the pass. Keep this order, so that the server does not work on a client
    // that is still being prepared.
    multiStreamIOServer.join();
    client.setServer(&multiStreamIOServer);
  }
  client.reset(true, 0);
  if (c.threaded) multiStreamIOServer.start();
  for (int r = 0; r < c.rows; r++) {
    // The row is copied before advance(), after which r lies below the window and asking for it
    // would end the process.
    const unsigned char* row = static_cast<const unsigned char*>(client[r]);
    seen.insert(seen.end(), row, row + c.rowSize);
    client.advance();
  }
  if (c.threaded) multiStreamIOServer.join();
  client.releaseBuffers();

  ASSERT_EQ(seen.size(), size_t(c.rowSize) * size_t(c.rows));
  EXPECT_TRUE(std::equal(content.begin(), content.end(), seen.begin())) << "rows held in the file";
  // seen.size() stands for "none found". One result is kept instead of an expectation for each
  // byte, which would be 1499500 checks in the first case; an offset of 2500500 would be reported
  // as row 2500.
  size_t firstNonZero = seen.size();
  for (size_t i = content.size(); i < seen.size(); i++) {
    if (seen[i] != 0) {
      firstNonZero = i;
      break;
    }
  }
  EXPECT_EQ(firstNonZero, seen.size()) << "row " << firstNonZero / size_t(c.rowSize) << " past the end";
  EXPECT_EQ(ReadWholeFile(path).size(), size_t(c.fileBytes)) << "a read-only grid leaves its file alone";
}

INSTANTIATE_TEST_SUITE_P(Files, RowStoreShortFile, testing::ValuesIn(kShortFileCases),
                         [](const testing::TestParamInfo<ShortFileCase>& info) { return std::string(info.param.name); });

// An input whose length was checked before the run is cut while it is read (another program
// truncates it between passes or during one): the read that finds it short ends the run, instead
// of feeding zeros to the solve.
struct ShrinkingInputCase {
  const char* name;
  long long cutTo;  // bytes left after the first block has been read
  bool threaded;
};

// 6000000 bytes leave rows 0 to 5999. With 1049-row blocks the cut falls in block 5 (rows 5245 to
// 6293), so the blocks before it are still read in full. In the last case nothing is left for the
// blocks after the first.
const ShrinkingInputCase kShrinkingInputCases[] = {
    {"cut_inside_a_later_block", 6000000, false},
    {"cut_inside_a_later_block_threaded", 6000000, true},
    {"emptied", 0, true},
};

void PrintTo(const ShrinkingInputCase& c, std::ostream* out) { *out << c.name; }

class RowStoreShrinkingInput : public testing::TestWithParam<ShrinkingInputCase> {};

TEST_P(RowStoreShrinkingInput, ShortReadEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ShrinkingInputCase& c = GetParam();
  ScratchDirectory directory;
  const std::string path = directory.file("gx.half");
  const int rowSize = 1000, rows = 16000;
  WriteWholeFile(path, ExpectedFile(rowSize, rows, 3));
  // truncate() comes after reset(), which has read the first block, and before the server starts.
  // A cut that goes unnoticed reaches exit(0), and a failed truncate() aborts, so neither passes
  // for the expected exit code 1. The pattern leaves the directory open because the child runs the
  // test anew with a scratch directory of its own.
  EXPECT_EXIT(
      {
        std::unique_ptr<MultiStreamIOClient> client(MultiStreamIOClient::OpenInput(path.c_str(), rowSize, rows));
        MultiStreamIOServer server;
        if (c.threaded) client->setServer(&server);
        client->reset(true, 0);
        if (truncate(path.c_str(), c.cutTo) != 0) abort();
        if (c.threaded) server.start();
        for (int r = 0; r < rows; r++) client->advance();
        if (c.threaded) server.join();
        exit(0);
      },
      testing::ExitedWithCode(1), "^Failed to read: .*/gx\\.half \\(the file is shorter than its rows need");
}

INSTANTIATE_TEST_SUITE_P(Files, RowStoreShrinkingInput, testing::ValuesIn(kShrinkingInputCases),
                         [](const testing::TestParamInfo<ShrinkingInputCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(RowStoreNamedFile, ReadOnlyFileMustExist) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDirectory directory;
  const std::string path = directory.file("missing.raw");
  EXPECT_EXIT({ MultiStreamIOClient client(path.c_str(), 12, 10, false, true); }, testing::ExitedWithCode(1),
              "Failed to open: .*/missing\\.raw\n\t" + Literal(strerror(ENOENT)));
  EXPECT_TRUE(directory.entries().empty()) << "no file is made for a missing input";
}

TEST(RowStoreNamedFile, WritableFileIsCreatedAndPresizingCutsItToTheGrid) {
  ScratchDirectory directory;
  const std::string created = directory.file("created.raw");
  { MultiStreamIOClient client(created.c_str(), 300, 100, false); }
  EXPECT_EQ(ReadWholeFile(created).size(), 0u) << "a missing file is created empty";

  const std::string longer = directory.file("longer.raw");
  std::vector<unsigned char> old(1 << 20, 0xAB);
  WriteWholeFile(longer, old);
  { MultiStreamIOClient client(longer.c_str(), 300, 100, true); }
  std::vector<unsigned char> cut = ReadWholeFile(longer);
  // 58 sectors of 512 bytes hold 29696 bytes, less than the 30000 needed, so the length goes up to
  // 59 x 512 = 30208.
  EXPECT_EQ(cut.size(), 30208u) << "30,000 bytes of rows rounded up to 59 sectors";
  EXPECT_TRUE(std::all_of(cut.begin(), cut.end(), [](unsigned char b) { return b == 0xAB; }));

  { MultiStreamIOClient client(longer.c_str(), 300, 100, false); }
  EXPECT_EQ(ReadWholeFile(longer).size(), 30208u) << "without presizing the length stays";
  { MultiStreamIOClient client(longer.c_str(), 3000, 100, true, true); }
  // This grid would need 300000 bytes and asks for presizing, but the read-only flag takes
  // precedence.
  EXPECT_EQ(ReadWholeFile(longer).size(), 30208u) << "a read-only grid is never resized";
}

// The scratch files this process holds open: the paths their descriptors lead to.
std::set<std::string> OpenScratchFiles() {
  std::set<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    // rfind() with position 0 tests for a prefix. An unlinked file still matches, since Linux only
    // appends " (deleted)" to the link target.
    if (!error && target.filename().string().rfind("scratch_", 0) == 0) paths.insert(target.string());
  }
  return paths;
}

struct ScratchCase {
  const char* name;
  // What TMP names when the clients are made. Only Directory can take the files; in the other
  // three cases they have to go to the working directory.
  enum { Directory, Missing, PlainFile, Unset } tmp;
};

const ScratchCase kScratchCases[] = {
    {"in_tmp_directory", ScratchCase::Directory},
    {"tmp_missing", ScratchCase::Missing},
    {"tmp_is_a_file", ScratchCase::PlainFile},
    {"tmp_unset", ScratchCase::Unset},
};

void PrintTo(const ScratchCase& c, std::ostream* out) { *out << c.name; }

class RowStoreScratch : public testing::TestWithParam<ScratchCase> {};

TEST_P(RowStoreScratch, ScratchFilesAreUniqueUnlinkedAndPrivate) {
  const ScratchCase& c = GetParam();
  ScratchDirectory tmpDirectory;
  ScratchDirectory workDirectory;
  const std::string plainFile = tmpDirectory.file("plain");
  WriteWholeFile(plainFile, {1, 2, 3});
  std::string tmp = c.tmp == ScratchCase::Directory ? tmpDirectory.path
                    : c.tmp == ScratchCase::Missing ? tmpDirectory.file("missing")
                                                    : plainFile;
  ScopedEnvironment environment("TMP", c.tmp == ScratchCase::Unset ? nullptr : tmp.c_str());
  std::string previousDirectory = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(workDirectory.path.c_str()), 0);
  // /proc shows resolved paths, so symbolic links in the directory have to be resolved before
  // comparing.
  const std::string expectedDirectory =
      std::filesystem::canonical(c.tmp == ScratchCase::Directory ? tmpDirectory.path : workDirectory.path).string();

  std::set<std::string> before = OpenScratchFiles();
  auto* first = new MultiStreamIOClient(1000, 1001);
  auto* second = new MultiStreamIOClient(12, 7);
  std::set<std::string> during = OpenScratchFiles();
  std::vector<std::string> tmpEntries = tmpDirectory.entries();
  std::vector<std::string> workEntries = workDirectory.entries();

  // Both files work as grids while nothing of them is left in either directory.
  first->reset(false, 0);
  WritePass(*first, 4);
  first->reset(true, 0);
  EXPECT_EQ(FirstWrongRow(*first, 4), -1);

  std::vector<std::string> created;
  for (const std::string& path : during) {
    if (!before.count(path)) created.push_back(path);
  }
  ASSERT_EQ(created.size(), 2u) << "two scratch files, under two names";
  for (const std::string& target : created) {
    const std::string deletedSuffix = " (deleted)";
    ASSERT_GT(target.size(), deletedSuffix.size());
    EXPECT_EQ(target.substr(target.size() - deletedSuffix.size()), deletedSuffix) << target;
    std::string path = target.substr(0, target.size() - deletedSuffix.size());
    EXPECT_EQ(std::filesystem::path(path).parent_path().string(), expectedDirectory);
    EXPECT_GT(std::filesystem::path(path).filename().string().size(), std::string("scratch_").size());
  }
  EXPECT_EQ(tmpEntries, std::vector<std::string>{"plain"});
  EXPECT_TRUE(workEntries.empty());

  // Owner-only permissions, and the length of the rows rounded up to whole sectors.
  std::vector<long long> sizes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (error || std::find(created.begin(), created.end(), target.string()) == created.end()) continue;
    struct stat info;
    // stat() on the descriptor's entry reaches the open file even though its name is gone.
    ASSERT_EQ(stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    sizes.push_back(info.st_size);
  }
  std::sort(sizes.begin(), sizes.end());
  // 12 x 7 = 84 bytes take one 512-byte sector; 1000 x 1001 = 1001000 bytes take 1956 sectors,
  // which is 1001472 bytes. The sizes are sorted because the descriptors are listed in no promised
  // order.
  EXPECT_EQ(sizes, (std::vector<long long>{512, 1001472}));

  delete first;
  delete second;
  EXPECT_EQ(OpenScratchFiles(), before) << "closing a client closes its file";
  // Leaves workDirectory before it goes out of scope, and gives later tests their starting
  // directory back.
  ASSERT_EQ(chdir(previousDirectory.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Locations, RowStoreScratch, testing::ValuesIn(kScratchCases),
                         [](const testing::TestParamInfo<ScratchCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace row_store_test
