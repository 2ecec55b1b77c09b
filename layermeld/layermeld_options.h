// The option table of layermeld and its usage text.
#pragma once

#include <string>
#include <vector>

#include "multigrid/channel_team.h"
#include "support/cmd_line.h"

struct LayermeldOptions {
  cmdLineString out{"out"};
  cmdLineString positions{"positions"};
  cmdLineString saveSeams{"save-seams"};
  cmdLineString loadSeams{"load-seams"};
  cmdLineString depth{"depth"};
  cmdLineString compression{"compression"};
  cmdLineReadable bigtiff{"bigtiff"};
  cmdLineString canvas{"canvas"};
  cmdLineString offset{"offset"};
  // The canvas wraps around horizontally (a 360-degree panorama): its last column meets its first.
  cmdLineReadable wrap{"wrap"};
  cmdLineInt iters{"iters", 5};
  cmdLineInt minMGRes{"minMGRes", 64};
  cmdLineInt inCoreRes{"inCoreRes", 1024};
  cmdLineString temp{"temp"};
  cmdLineReadable fullOOC{"fullOOC"};
  cmdLineInt threads{"threads", DefaultSolverThreads(), 1};
  cmdLineReadable verbose{"verbose"};
  cmdLineReadable progress{"progress"};
  cmdLineInt quality{"quality", 100, 1, 100};
  // The mean colour of the result, one value per channel; by default the covered pixels' mean.
  cmdLineFloatArray<3> average{"average"};
  // The layer files, in order: the label of a pixel is the index of its layer here.
  std::vector<std::string> layers;

  // Parses the arguments (program name excluded), stopping at the first mistake; "-o" is --out.
  cmdLineOutcome Parse(int argc, char** argv);
  void PrintUsage(const char* programPath) const;
};
