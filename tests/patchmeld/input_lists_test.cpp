// The image list and the position list as users write them, mistakes included.
#include "patchmeld/input_lists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "patchmeld/raw_fixture.h"
#include "support/text_file.h"

namespace {

// Passes list texts straight to the two parsers, and files on disk to ReadTextFile, and compares
// what comes back. An image list is split at white space, wherever its lines end, while a position
// list is read line by line, two whole numbers to a line. Both skip blank lines and lines whose
// first visible character is #. A bad position line comes back as a number and a text, a refused
// file as a reason string. The last test joins reading and parsing.
TEST(ImageList, NamesAreSeparatedByAnyWhiteSpaceAndCommentsAreSkipped) {
  // The name is 6 + 700 + 4 = 710 characters long and must come back whole, so names cannot be cut
  // to a short fixed buffer.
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
      {"# the left shots\na.png\n  # b.png is overexposed\n\nc.png # not a comment\n",
       {"a.png", "c.png", "#", "not", "a", "comment"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseImageList(c.text), c.names) << c.text;
}

// Spaces or tabs may separate the pair, a plus sign and a carriage return are accepted, and the
// last line needs no newline. Both ends of the 32-bit int range must parse.
TEST(PositionList, OnePairOfWholeNumbersPerLine) {
  struct Case {
    std::string text;
    std::vector<Placement> placements;
  } cases[] = {
      {"", {}},
      {"3 4\n-5 -60\n", {{3, 4}, {-5, -60}}},
      {"# x y\n\n3\t4\r\n   \n  # moved\n+5 -60", {{3, 4}, {5, -60}}},
      {"2147483647 -2147483648\n", {{2147483647, -2147483648}}},
  };
  for (const Case& c : cases) {
    std::vector<Placement> placements;
    ListLine bad;
    ASSERT_TRUE(ParsePositionList(c.text, placements, bad)) << c.text << ": line " << bad.number;
    // The sizes must agree before the loop below, which indexes the expected placements by the
    // parsed count.
    ASSERT_EQ(placements.size(), c.placements.size()) << c.text;
    for (size_t i = 0; i < placements.size(); i++) {
      EXPECT_EQ(placements[i].x, c.placements[i].x) << c.text;
      EXPECT_EQ(placements[i].y, c.placements[i].y) << c.text;
    }
  }
}

TEST(PositionList, TheFirstBadLineIsNamedWithItsText) {
  struct Case {
    std::string text;
    int line;
    std::string shown;
  } cases[] = {
      {"0 0\n200.5 10\n", 2, "200.5 10"},
      {"0,0\n", 1, "0,0"},
      {"# comment\n\n1 2 3\n", 3, "1 2 3"},
      {"7\n", 1, "7"},
      {"1 2\n3 4 -5 -60\n", 2, "3 4 -5 -60"},
      {"1 x\n", 1, "1 x"},
      {"2147483648 0\n", 1, "2147483648 0"},
      {"0 0\r\n1 2z\r\n", 2, "1 2z"},
      {"1\x01 2\n", 1, "1? 2"},
      {std::string(100, '9') + "\n", 1, std::string(80, '9') + "..."},
  };
  for (const Case& c : cases) {
    std::vector<Placement> placements;
    ListLine bad;
    EXPECT_FALSE(ParsePositionList(c.text, placements, bad)) << c.text;
    EXPECT_EQ(bad.number, c.line) << c.text;
    EXPECT_EQ(bad.text, c.shown) << c.text;
  }
}

class ListFileTest : public ScratchDirectoryTest {};

TEST_F(ListFileTest, TheWholeTextOrARefusal) {
  WriteTextFile(Path("list.txt"), "a.png\nb.png\n");
  std::string text, reason;
  ASSERT_TRUE(ReadTextFile(Path("list.txt"), text, reason));
  EXPECT_EQ(text, "a.png\nb.png\n");
  WriteTextFile(Path("empty.txt"), "");
  // The string still holds the first file's text here, so reading an empty file must clear it, not
  // just succeed.
  ASSERT_TRUE(ReadTextFile(Path("empty.txt"), text, reason));
  EXPECT_EQ(text, "");
}

// What is not a small regular file is refused before anything is read: a device that never ends
// (which would grow memory without bound), a FIFO without a writer (which would hang), a
// directory, and a file beyond the size bound. A file just at the bound is still read.
TEST_F(ListFileTest, OnlySmallRegularFilesAreRead) {
  const std::string fifo = Path("fifo.txt");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = Path("huge.txt");
  WriteTextFile(huge, "a.png\n");
  // Setting the length puts the file one byte past the bound without writing that much data.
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
    std::string text, reason;
    EXPECT_FALSE(ReadTextFile(c.path, text, reason)) << c.path;
    EXPECT_EQ(reason, c.reason) << c.path;
  }
  std::string atTheBound = "a.png\n";
  // Padding with spaces brings the file to exactly the bound, and the parser must still find just
  // one name in it.
  atTheBound.resize(size_t(kMaxTextFileBytes), ' ');
  WriteTextFile(huge, atTheBound);
  std::string text, reason;
  ASSERT_TRUE(ReadTextFile(huge, text, reason)) << reason;
  EXPECT_TRUE(ParseImageList(text) == std::vector<std::string>{"a.png"});
}

}  // namespace
