// Extended POSIX regular expressions over program output (std::regex trips GCC's uninitialised-use warnings).
#pragma once

#include <regex.h>

#include <string>

// Whether `pattern` (POSIX extended syntax) matches somewhere in `text`; anchor with ^ and $.
inline bool ContainsPattern(const std::string& text, const std::string& pattern) {
  regex_t compiled;
  if (regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  bool found = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&compiled);
  return found;
}
