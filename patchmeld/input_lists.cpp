// Reading the image list and the position list that say which images make the composite and where they sit.
#include "patchmeld/input_lists.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace {

// Counts characters of the line itself; the "..." that Printable adds comes on top, so a shown
// line has at most 83.
constexpr size_t kShownLineLength = 80;

// The cast matters because isspace is undefined for negative values, which a plain char holding a
// non-ASCII byte can have.
bool IsBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// The words of `line` between white space.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && IsBlank(line[at])) at++;
    size_t end = at;
    while (end < line.size() && !IsBlank(line[end])) end++;
    // White space at the end of the line leaves `end` equal to `at`, so no empty word is stored.
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// Calls use(number, line) for every line that is neither blank nor a comment, until it returns false.
template <class Use>
bool ForEachListLine(const std::string& text, Use&& use) {
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // For a last line without a newline this goes one past the size, which ends the loop just as
    // well.
    start = end + 1;
    // Counted before the skip below, so blank and comment lines keep their numbers and a reported
    // number matches the file.
    number++;
    size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) first++;
    if (first == line.size() || line[first] == '#') continue;
    if (!use(number, line)) return false;
  }
  return true;
}

// The whole word must be a decimal integer in int range: "-12" gives -12, while "12.5" fails
// because parsing stops at the point. `value` is unchanged on failure.
bool ParseCoordinate(const std::string& word, int& value) {
  // strtoll sets errno on overflow but never clears it, so an old error would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  long long number = strtoll(word.c_str(), &end, 10);
  if (end == word.c_str() || *end != '\0' || errno != 0 || number < INT_MIN || number > INT_MAX) return false;
  value = static_cast<int>(number);
  return true;
}

// Trailing white space, such as the '\r' of a CRLF line, goes first and does not count towards the
// length: 100 remaining characters show as 80 and "...".
std::string Printable(const std::string& line) {
  std::string shown;
  size_t end = line.size();
  while (end > 0 && IsBlank(line[end - 1])) end--;
  for (size_t i = 0; i < end && shown.size() < kShownLineLength; i++)
    shown += isprint(static_cast<unsigned char>(line[i])) ? line[i] : '?';
  if (end > kShownLineLength) shown += "...";
  return shown;
}

}  // namespace

std::vector<std::string> ParseImageList(const std::string& text) {
  std::vector<std::string> names;
  ForEachListLine(text, [&](int, const std::string& line) {
    for (std::string& word : Words(line)) names.push_back(std::move(word));
    return true;
  });
  return names;
}

// On failure `placements` keeps the pairs read before the bad line. A text with no usable lines
// succeeds with none.
bool ParsePositionList(const std::string& text, std::vector<Placement>& placements, ListLine& bad) {
  placements.clear();
  return ForEachListLine(text, [&](int number, const std::string& line) {
    std::vector<std::string> words = Words(line);
    Placement placement;
    if (words.size() != 2 || !ParseCoordinate(words[0], placement.x) || !ParseCoordinate(words[1], placement.y)) {
      bad.number = number;
      bad.text = Printable(line);
      return false;
    }
    placements.push_back(placement);
    return true;
  });
}
