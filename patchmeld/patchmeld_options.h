// The option table of patchmeld and its usage text.
#pragma once

#include "support/cmd_line.h"

struct PatchmeldOptions {
  cmdLineString in{"in"};
  cmdLineString outX{"outX"};
  cmdLineString outY{"outY"};
  cmdLineString labels{"labels"};
  cmdLineString positions{"positions"};
  cmdLineInt lScale{"lScale", 1};
  cmdLineReadable noPad{"noPad"};
  cmdLineReadable hFill{"hFill"};
  cmdLineReadable progress{"progress"};

  // Parses the arguments (program name excluded), silently.
  void Parse(int argc, char** argv);
  bool HasRequired() const { return in.set && outX.set && outY.set && labels.set; }
  void PrintUsage(const char* programPath) const;
};
