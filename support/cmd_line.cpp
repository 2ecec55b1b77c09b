// Command-line option objects of the form --name value, and the parser that fills them.
#include "support/cmd_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A token that starts the next option rather than giving a value: a value never begins with "--".
bool IsOptionToken(const char* token) { return token[0] == '-' && token[1] == '-'; }

// The whole of `text` as a decimal integer: no blanks around it, nothing after it.
bool ParseWholeInteger(const char* text, long long& number) {
  // strtoll skips leading blanks by itself, so " 5" has to be refused here, along with the empty
  // string.
  if (!*text || isspace(static_cast<unsigned char>(*text))) return false;
  // An overflow shows only in errno, which a successful strtoll leaves as it was, so an old error
  // must be cleared first.
  errno = 0;
  char* end = nullptr;
  number = strtoll(text, &end, 10);
  return end != text && *end == '\0' && errno == 0;
}

// The whole of `text` as a floating-point number.
bool ParseWholeNumber(const char* text, double& number) {
  // errno is not consulted, so "1e999" gets through as infinity, as do "inf" and "nan"; a caller
  // that needs finite numbers must test for that itself.
  if (!*text || isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  number = strtod(text, &end);
  return end != text && *end == '\0';
}

std::string Lower(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn `a` into `b`.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] holds the edits that turn the first i letters of `a` into the first j of `b`; row and
  // column 0 are pure deletions and insertions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++)
    for (size_t j = 1; j <= b.size(); j++) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours counts as one edit: for "ab" and "ba", d[2][2] falls from 2 to
      // d[0][0] + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// Whether the letters of `abbreviation` appear in `name` in order, starting with its first.
bool Abbreviates(const std::string& abbreviation, const std::string& name) {
  if (abbreviation.size() < 2 || abbreviation[0] != name[0]) return false;
  // One greedy pass is enough: for "avg" in "average", `at` moves on at a, v and g, reaching 3,
  // the full length.
  size_t at = 0;
  for (char c : name)
    if (at < abbreviation.size() && abbreviation[at] == c) at++;
  return at == abbreviation.size();
}

}  // namespace

cmdLineReadable::cmdLineReadable(const char* optionName) : name(optionName) {}

cmdLineReadable::~cmdLineReadable() = default;

// A flag has no value, so it consumes nothing and the parser takes the following token as the next
// one.
int cmdLineReadable::read(char**, int) {
  set = true;
  return 0;
}

int cmdLineReadable::readChecked(char** arguments, int count, std::string&) { return read(arguments, count); }

cmdLineInt::cmdLineInt(const char* optionName) : cmdLineReadable(optionName) {}

cmdLineInt::cmdLineInt(const char* optionName, int defaultValue, int minimumValue, int maximumValue)
    : cmdLineReadable(optionName), value(defaultValue), minimum(minimumValue), maximum(maximumValue) {}

// Lenient: atoi turns "12x" into 12 and "abc" into 0, and the limits are not applied.
int cmdLineInt::read(char** arguments, int count) {
  if (count <= 0) return 0;
  value = atoi(arguments[0]);
  set = true;
  return 1;
}

// `value` and `set` change only after every check has passed, so a refused argument leaves the
// default in place.
int cmdLineInt::readChecked(char** arguments, int count, std::string& problem) {
  if (count <= 0 || IsOptionToken(arguments[0])) {
    problem = "--" + name + " needs a value";
    return -1;
  }
  long long number = 0;
  if (!ParseWholeInteger(arguments[0], number)) {
    problem = "--" + name + " needs a whole number, not " + arguments[0];
    return -1;
  }
  // The comparison is made in long long, before narrowing, so 5000000000 is caught rather than
  // wrapped into an int. The message names only limits that were really set: with a minimum of 1
  // and no maximum, 0 gives "must be at least 1: 0".
  if (number < minimum || number > maximum) {
    if (number < INT_MIN || number > INT_MAX)
      problem = "--" + name + " is out of range";
    else if (minimum != INT_MIN && maximum != INT_MAX)
      problem = "--" + name + " must be from " + std::to_string(minimum) + " to " + std::to_string(maximum);
    else if (minimum != INT_MIN)
      problem = "--" + name + " must be at least " + std::to_string(minimum);
    else
      problem = "--" + name + " must be at most " + std::to_string(maximum);
    problem += std::string(": ") + arguments[0];
    return -1;
  }
  value = static_cast<int>(number);
  set = true;
  return 1;
}

cmdLineString::cmdLineString(const char* optionName) : cmdLineReadable(optionName) {}

int cmdLineString::read(char** arguments, int count) {
  if (count <= 0) return 0;
  value = arguments[0];
  set = true;
  return 1;
}

int cmdLineString::readChecked(char** arguments, int count, std::string& problem) {
  if (count <= 0 || IsOptionToken(arguments[0]) || arguments[0][0] == '\0') {
    problem = "--" + name + " needs a value";
    return -1;
  }
  return read(arguments, count);
}

template <int N>
int cmdLineFloatArray<N>::readChecked(char** arguments, int count, std::string& problem) {
  // Counting stops at the next option, so "1 2 --out" reports 2 numbers given. A negative number
  // has a single dash and still counts.
  int given = 0;
  while (given < N && given < count && !IsOptionToken(arguments[given])) given++;
  if (given < N) {
    problem = "--" + name + " needs " + std::to_string(N) + " numbers, not " + std::to_string(given);
    return -1;
  }
  // The numbers go into a local array first, so that a bad third one does not leave `values` half
  // overwritten.
  float numbers[N];
  for (int i = 0; i < N; i++) {
    double number = 0;
    if (!ParseWholeNumber(arguments[i], number)) {
      problem = "--" + name + " needs numbers, not " + arguments[i];
      return -1;
    }
    numbers[i] = static_cast<float>(number);
    // Tested after the narrowing because a number such as 1e39 is finite as a double but too large
    // for a float; "nan" and "inf" are stopped here too.
    if (!std::isfinite(numbers[i])) {
      problem = "--" + name + " needs finite numbers, not " + arguments[i];
      return -1;
    }
  }
  std::copy(numbers, numbers + N, values);
  set = true;
  return N;
}

// With fewer than N arguments left it consumes none and stays unset, so the lenient parser then
// meets those arguments as stray tokens.
template <int N>
int cmdLineFloatArray<N>::read(char** arguments, int count) {
  if (count < N) return 0;
  for (int i = 0; i < N; i++) values[i] = static_cast<float>(atof(arguments[i]));
  set = true;
  return N;
}

// The member definitions are in this source file, so any other N used elsewhere needs its own
// instantiation here.
template class cmdLineFloatArray<3>;

void cmdLineParse(int argc, char** argv, int count, cmdLineReadable** options, bool report) {
  while (argc > 0) {
    const char* token = argv[0];
    if (token[0] != '-' || token[1] != '-') {
      if (report) {
        fprintf(stderr, "invalid option: %s\n", token);
        fprintf(stderr, "  options must start with a '--'\n");
      }
      argc--, argv++;
      continue;
    }
    cmdLineReadable* found = nullptr;
    for (int i = 0; i < count && !found; i++)
      if (options[i]->name == token + 2) found = options[i];
    if (found) {
      argc--, argv++;
      // The option sees all remaining arguments, and the lenient reads do not stop at "--": a
      // string option followed by "--in" takes "--in" as its value.
      int used = found->read(argv, argc);
      argc -= used, argv += used;
      continue;
    }
    if (report) {
      fprintf(stderr, "invalid option: %s\n", token);
      fprintf(stderr, "possible options are:\n");
      for (int i = 0; i < count; i++) fprintf(stderr, "  %s\n", options[i]->name.c_str());
    }
    argc--, argv++;
  }
}

std::string ClosestOptionName(const std::string& token, const std::vector<std::string>& names) {
  const std::string typed = Lower(token);
  if (typed.empty()) return std::string();
  // Lower scores are likelier: another case, then few slips, then a prefix, then an abbreviation.
  std::string best;
  size_t bestScore = SIZE_MAX;
  for (const std::string& name : names) {
    const std::string candidate = Lower(name);
    size_t score = SIZE_MAX;
    size_t edits = EditDistance(typed, candidate);
    // Names of up to four letters allow one slip, longer ones two, since two edits would make most
    // short names look alike.
    size_t allowed = candidate.size() <= 4 ? 1 : 2;
    // The edits must also be fewer than the typed letters; otherwise "i" would match "in" as a
    // slip.
    if (edits == 0) score = 0;
    else if (edits <= allowed && edits < typed.size()) score = edits;
    else if (typed.size() >= 2 && candidate.compare(0, typed.size(), typed) == 0) score = 3;
    else if (Abbreviates(typed, candidate)) score = 4;
    // The strict comparison lets the earlier name win a tie, so the order of `names` matters.
    if (score < bestScore) {
      bestScore = score;
      best = name;
    }
  }
  return best;
}

cmdLineOutcome cmdLineParseChecked(int argc, char** argv, int count, cmdLineReadable** options,
                                   std::vector<std::string>* operands) {
  cmdLineOutcome outcome;
  std::vector<std::string> names;
  for (int i = 0; i < count; i++) names.push_back(options[i]->name);
  // These two have no option object and are handled in the loop below; they are listed only so
  // that a misspelling such as "--hlep" gets a suggestion.
  names.push_back("help");
  names.push_back("version");
  // The previous option with its values, to say where a stray token came after.
  std::string previous;
  while (argc > 0) {
    const std::string token = argv[0];
    if (token == "--help" || token == "-h") {
      outcome.help = true;
      return outcome;
    }
    if (token == "--version") {
      outcome.version = true;
      return outcome;
    }
    double number = 0;
    // "-5" parses as a number and a lone "-" is too short, so neither counts as an option; both
    // become operands, or unexpected arguments when operands are not collected.
    const bool dashed = token.size() > 1 && token[0] == '-' && !ParseWholeNumber(token.c_str(), number);
    if (!dashed && operands) {
      operands->push_back(token);
      argc--, argv++;
      continue;
    }
    if (!dashed) {
      outcome.problem = "Unexpected argument " + token +
                        (previous.empty() ? std::string(": options start with --") : " after " + previous);
      return outcome;
    }
    // Only two dashes can match an option. "-out" is always unknown, but its single dash is
    // stripped so that the message can suggest "--out".
    const std::string optionName = token.substr(IsOptionToken(token.c_str()) ? 2 : 1);
    cmdLineReadable* found = nullptr;
    if (IsOptionToken(token.c_str()))
      for (int i = 0; i < count && !found; i++)
        if (options[i]->name == optionName) found = options[i];
    if (!found) {
      outcome.problem = "Unknown option " + token;
      std::string meant = ClosestOptionName(optionName, names);
      if (!meant.empty()) outcome.problem += " (did you mean --" + meant + "?)";
      return outcome;
    }
    argc--, argv++;
    // The option writes its complaint straight into the outcome; -1 must be caught before it is
    // used as a count.
    int used = found->readChecked(argv, argc, outcome.problem);
    if (used < 0) return outcome;
    previous = token;
    // The values are copied before argv moves past them. After "--in a b", the refusal of b then
    // reads "Unexpected argument b after --in a".
    for (int i = 0; i < used; i++) previous += std::string(" ") + argv[i];
    argc -= used, argv += used;
  }
  return outcome;
}

// Names keep the order of `required`. The comma appears only from the second name on, and
// CommandStartStatus relies on it to choose the plural.
std::string MissingOptions(std::initializer_list<const cmdLineReadable*> required) {
  std::string missing;
  for (const cmdLineReadable* option : required)
    if (!option->set) missing += (missing.empty() ? "--" : ", --") + option->name;
  return missing;
}
