// Command-line option objects of the form --name value, and the parser that fills them.
#pragma once

#include <climits>
#include <initializer_list>
#include <string>
#include <vector>

// A flag: set when its name appears on the command line. Base of every option kind.
class cmdLineReadable {
 public:
  explicit cmdLineReadable(const char* name);
  virtual ~cmdLineReadable();
  // Consumes what the option needs from the `count` arguments that follow its name and
  // returns how many it consumed.
  virtual int read(char** arguments, int count);
  // The same, refusing what `read` would take silently: a missing value, a value with trailing
  // characters, a number out of range. Returns how many arguments were consumed, or -1 after
  // putting the reason, as one line naming the option, in `problem`.
  virtual int readChecked(char** arguments, int count, std::string& problem);

  bool set = false;
  std::string name;
};

class cmdLineInt : public cmdLineReadable {
 public:
  explicit cmdLineInt(const char* name);
  // A checked read refuses values outside [minimum, maximum].
  cmdLineInt(const char* name, int defaultValue, int minimum = INT_MIN, int maximum = INT_MAX);
  int read(char** arguments, int count) override;
  int readChecked(char** arguments, int count, std::string& problem) override;

  int value = 0;
  int minimum = INT_MIN;
  int maximum = INT_MAX;
};

class cmdLineString : public cmdLineReadable {
 public:
  explicit cmdLineString(const char* name);
  int read(char** arguments, int count) override;
  int readChecked(char** arguments, int count, std::string& problem) override;

  // Empty until the option is read (`set` tells whether it was).
  std::string value;
};

template <int N>
class cmdLineFloatArray : public cmdLineReadable {
 public:
  explicit cmdLineFloatArray(const char* name) : cmdLineReadable(name) {}
  int read(char** arguments, int count) override;
  // Exactly N finite numbers, each written whole.
  int readChecked(char** arguments, int count, std::string& problem) override;

  float values[N] = {};
};

// Walks the arguments (program name excluded) once and lets each option found in `options`
// read its values. Unknown options and stray tokens are skipped; with `report` they are also
// described on standard error.
void cmdLineParse(int argc, char** argv, int count, cmdLineReadable** options, bool report);

// What a checked parse found: a request for the usage text (--help, -h) or the version
// (--version), or the first mistake as one line naming the option or token; all empty when the
// command line is a run.
struct cmdLineOutcome {
  bool help = false;
  bool version = false;
  std::string problem;
};

// Walks the arguments (program name excluded) once, like cmdLineParse, but stops at the first
// mistake instead of skipping it: an unknown option ("Unknown option --avg (did you mean
// --average?)"), a token that belongs to no option, or a value the option refuses.
// With `operands`, tokens that are neither options nor their values are collected there in order
// (a program's file arguments) instead of being refused.
cmdLineOutcome cmdLineParseChecked(int argc, char** argv, int count, cmdLineReadable** options,
                                   std::vector<std::string>* operands = nullptr);

// "--inX, --out": the options of `required` that are not set, named as written; empty when all are.
std::string MissingOptions(std::initializer_list<const cmdLineReadable*> required);

// The option name among `names` that `token` (without its dashes) most likely misspells, or empty
// when none is close: the same name in another case, a prefix or an abbreviation of it, or one
// within a few typing slips.
std::string ClosestOptionName(const std::string& token, const std::vector<std::string>& names);

extern template class cmdLineFloatArray<3>;
