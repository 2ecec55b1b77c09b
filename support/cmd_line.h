// Command-line option objects of the form --name value, and the parser that fills them.
#pragma once

#include <string>

// A flag: set when its name appears on the command line. Base of every option kind.
class cmdLineReadable {
 public:
  explicit cmdLineReadable(const char* name);
  virtual ~cmdLineReadable();
  // Consumes what the option needs from the `count` arguments that follow its name and
  // returns how many it consumed.
  virtual int read(char** arguments, int count);

  bool set = false;
  std::string name;
};

class cmdLineInt : public cmdLineReadable {
 public:
  explicit cmdLineInt(const char* name);
  cmdLineInt(const char* name, int defaultValue);
  int read(char** arguments, int count) override;

  int value = 0;
};

class cmdLineString : public cmdLineReadable {
 public:
  explicit cmdLineString(const char* name);
  int read(char** arguments, int count) override;

  // Empty until the option is read (`set` tells whether it was).
  std::string value;
};

template <int N>
class cmdLineFloatArray : public cmdLineReadable {
 public:
  explicit cmdLineFloatArray(const char* name) : cmdLineReadable(name) {}
  int read(char** arguments, int count) override;

  float values[N] = {};
};

// Walks the arguments (program name excluded) once and lets each option found in `options`
// read its values. Unknown options and stray tokens are skipped; with `report` they are also
// described on standard error.
void cmdLineParse(int argc, char** argv, int count, cmdLineReadable** options, bool report);

extern template class cmdLineFloatArray<3>;
