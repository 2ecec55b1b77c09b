// The image list and the position list as users write them, mistakes included.
#include "patchmeld/input_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patchmeld/raw_fixture.h"

namespace {

TEST(ImageList, NamesAreSeparatedByAnyWhiteSpaceAndCommentsAreSkipped) {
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
  std::string text;
  ASSERT_TRUE(ReadListFile(Path("list.txt"), text));
  EXPECT_EQ(text, "a.png\nb.png\n");
  WriteTextFile(Path("empty.txt"), "");
  ASSERT_TRUE(ReadListFile(Path("empty.txt"), text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(ReadListFile(Path("missing.txt"), text));
  EXPECT_FALSE(ReadListFile(dir, text));
}

}  // namespace
