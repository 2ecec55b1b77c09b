// The option table of patchmeld and its usage text.
#pragma once

#include <string>

#include "support/cmd_line.h"

struct PatchmeldOptions {
  cmdLineString in{"in"};
  cmdLineString outX{"outX"};
  cmdLineString outY{"outY"};
  cmdLineString labels{"labels"};
  cmdLineString positions{"positions"};
  cmdLineInt lScale{"lScale", 1, 1};  // label values are divided by it
  cmdLineReadable noPad{"noPad"};
  cmdLineReadable hFill{"hFill"};
  // The composite wraps around horizontally (a 360-degree panorama): its last column meets its first.
  cmdLineReadable wrap{"wrap"};
  cmdLineReadable progress{"progress"};

  // Parses the arguments (program name excluded), stopping at the first mistake.
  cmdLineOutcome Parse(int argc, char** argv);
  // "--in, --labels" for the required options not given; empty when all are there.
  std::string MissingRequired() const { return MissingOptions({&in, &outX, &outY, &labels}); }
  void PrintUsage(const char* programPath) const;
};
