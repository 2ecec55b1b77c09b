// The image list and the position list as users write them.
#include "patchmeld/input_lists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "patchmeld/raw_fixture.h"
#include "support/text_file.h"

namespace {

class InputListsTest : public ScratchDirectoryTest {};

TEST_F(InputListsTest, NamesAreSeparatedByAnyWhiteSpaceAndMayBeLong) {
  const std::string longName = "/data/" + std::string(700, 'n') + ".png";
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {"\n \t\n", {}},
      {"a.png", {"a.png"}},
      {"a.png b.jpg\n\tc.float\r\n  d.int16  ", {"a.png", "b.jpg", "c.float", "d.int16"}},
      {longName + "\n" + "x.png", {longName, "x.png"}},
  };
  for (const Case& c : cases) {
    WriteTextFile(Path("list.txt"), c.text);
    std::vector<std::string> names = {"left over"};
    ASSERT_TRUE(ReadImageList(Path("list.txt"), names));
    EXPECT_EQ(names, c.names) << c.text;
  }
}

TEST_F(InputListsTest, AListThatCannotBeReadIsRefused) {
  std::vector<std::string> names;
  EXPECT_FALSE(ReadImageList(Path("missing.txt"), names));
  EXPECT_FALSE(ReadImageList(dir, names));
  std::vector<Placement> placements;
  EXPECT_EQ(ReadPositionList(Path("missing.txt"), 2, placements), -1);
  EXPECT_EQ(ReadPositionList(dir, 2, placements), -1);
}

// What is not a small regular file is refused before anything is read: a device that never ends
// (which would grow memory without bound), a FIFO without a writer (which would hang), a
// directory, and a file beyond the size bound. A file just at the bound is still read.
TEST_F(InputListsTest, OnlySmallRegularFilesAreRead) {
  const std::string fifo = Path("fifo.txt");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = Path("huge.txt");
  WriteTextFile(huge, "a.png\n");
  ASSERT_EQ(truncate(huge.c_str(), kMaxTextFileBytes + 1), 0);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {"/dev/zero", "not a regular file"},
      {"/dev/urandom", "not a regular file"},
      {fifo, "not a regular file"},
      {dir, "a directory, not a text file"},
      {huge, "larger than 64 MiB"},
      {Path("missing.txt"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    std::string reason;
    EXPECT_FALSE(ReadImageList(c.path, names, &reason)) << c.path;
    EXPECT_EQ(reason, c.reason) << c.path;
    std::vector<Placement> placements;
    reason.clear();
    EXPECT_EQ(ReadPositionList(c.path, 1, placements, &reason), -1) << c.path;
    EXPECT_EQ(reason, c.reason) << c.path;
  }
  std::string atTheBound = "a.png\n";
  atTheBound.resize(size_t(kMaxTextFileBytes), ' ');
  WriteTextFile(huge, atTheBound);
  std::vector<std::string> names;
  EXPECT_TRUE(ReadImageList(huge, names));
  EXPECT_TRUE(names == std::vector<std::string>{"a.png"}) << names.size() << " names";
}

TEST_F(InputListsTest, PositionsAreReadPairByPairUpToTheImageCount) {
  struct Case {
    std::string text;
    int count;
    int pairs;
    std::vector<Placement> first;  // the pairs that must have been read
  } cases[] = {
      {"3 4\n-5 -60\n", 2, 2, {{3, 4}, {-5, -60}}},
      {"3 4 -5 -60 7 8 9", 2, 2, {{3, 4}, {-5, -60}}},  // extra numbers are not read
      {"3\t4\n\n-5\n-60", 2, 2, {{3, 4}, {-5, -60}}},
      {"3 4\n", 2, 1, {{3, 4}}},
      {"3 4 5", 2, 1, {{3, 4}}},
      {"3 x 5 6", 2, 0, {}},
      {"", 1, 0, {}},
      {"1 2", 0, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<Placement> placements;
    WriteTextFile(Path("positions.txt"), c.text);
    EXPECT_EQ(ReadPositionList(Path("positions.txt"), c.count, placements), c.pairs) << c.text;
    ASSERT_EQ(placements.size(), static_cast<size_t>(c.count));
    for (size_t i = 0; i < c.first.size(); i++) {
      EXPECT_EQ(placements[i].x, c.first[i].x) << c.text;
      EXPECT_EQ(placements[i].y, c.first[i].y) << c.text;
    }
  }
}

}  // namespace
