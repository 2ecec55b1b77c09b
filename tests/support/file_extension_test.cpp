// File extensions and the case-insensitive comparison.
#include "support/file_extension.h"

#include <gtest/gtest.h>

namespace {

// The last non-empty piece between dots is expected, so "..a..b.." gives "b" and a path without
// dots comes back whole. Slashes do not split: "old.dir/file" gives "dir/file".
TEST(GetFileExtension, Table) {
  struct Case {
    const char* path;
    const char* extension;
  } cases[] = {
      {"x.float", "float"},   {"a.b.int16", "int16"}, {"name.", "name"},      {"plain", "plain"},
      {"old.dir/file", "dir/file"}, {"..a..b..", "b"}, {"", ""},               {"...", ""},
      {"/tmp/x.FLOAT", "FLOAT"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFileExtension(c.path), c.extension) << c.path;
}

TEST(CompareNoCase, Table) {
  struct Case {
    const char* a;
    const char* b;
    // Negative when a sorts first, as the prefix "int" does before "int16".
    int sign;
  } cases[] = {
      {"FLOAT", "float", 0}, {"Int16", "int16", 0}, {"int", "int16", -1},
      {"half", "float", 1},  {"", "", 0},           {"png", "PNG", 0},
  };
  for (const Case& c : cases) {
    int result = CompareNoCase(c.a, c.b);
    // Reduces the result to its sign, so its size is free: 2 becomes 1 - 0 = 1.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
  }
}

}  // namespace
