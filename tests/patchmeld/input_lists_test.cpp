// The image list and the position list as users write them.
#include "patchmeld/input_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patchmeld/raw_fixture.h"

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
