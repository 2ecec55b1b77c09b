// The option table of relumine and its usage text.
#pragma once

#include "image/image_factory.h"
#include "multigrid/channel_team.h"
#include "support/cmd_line.h"

struct RelumineOptions {
  cmdLineInt degree{"degree", 2};
  cmdLineString inX{"inX"};
  cmdLineString inY{"inY"};
  cmdLineString out{"out"};
  cmdLineReadable verbose{"verbose"};
  cmdLineInt iters{"iters", 5};
  cmdLineInt minMGRes{"minMGRes", 64};
  cmdLineInt width{"width", 0};
  cmdLineInt height{"height", 0};
  cmdLineInt inCoreRes{"inCoreRes", 1024};
  cmdLineReadable fullOOC{"fullOOC"};
  cmdLineInt quality{"quality", 100, 1, 100};
  // Output sample depth (8, 16 or float) and lossless compression, where the format offers them.
  cmdLineString depth{"depth"};
  cmdLineString compression{"compression"};
  cmdLineReadable bigFile{"bigFile"};
  cmdLineReadable noPad{"noPad"};
  // The image wraps around horizontally (a 360-degree panorama): its last column meets its first.
  cmdLineReadable wrap{"wrap"};
  cmdLineString temp{"temp"};
  cmdLineReadable progress{"progress"};
  // Threads that share the three colour channels of the solve.
  cmdLineInt threads{"threads", DefaultSolverThreads(), 1};
  // The mean colour of the result, one value per channel.
  cmdLineFloatArray<3> average{"average"};

  // Parses the arguments (program name excluded), stopping at the first mistake.
  cmdLineOutcome Parse(int argc, char** argv);
  // "--inX, --out" for the required options not given; empty when all are there.
  std::string MissingRequired() const;
  void PrintUsage(const char* programPath) const;
  // The output image choices; --depth must have been checked (CheckOutputChoices).
  OutputImageOptions outputImage() const;
  // False after one line on standard error when --quality or --depth holds no usable value.
  bool CheckOutputChoices() const;
};
