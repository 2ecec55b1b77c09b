// The entry of patchmeld: options, checks and the choice of the gradient sample type.
#include "patchmeld/patchmeld_entry.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/sample_types.h"
#include "patchmeld/composite_gradients.h"
#include "patchmeld/patchmeld_options.h"
#include "support/file_extension.h"

namespace {

// The file a path names once its directory is resolved, so that two spellings of one file compare
// equal (the file itself need not exist yet).
std::string ResolvedPath(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char resolved[PATH_MAX];
  if (!realpath(directory.c_str(), resolved)) return path;
  return std::string(resolved) + "/" + name;
}

bool SameFile(const std::string& a, const std::string& b) {
  if (ResolvedPath(a) == ResolvedPath(b)) return true;
  struct stat infoA, infoB;
  return stat(a.c_str(), &infoA) == 0 && stat(b.c_str(), &infoB) == 0 && infoA.st_dev == infoB.st_dev &&
         infoA.st_ino == infoB.st_ino;
}

}  // namespace

int PatchmeldMain(int argc, char** argv) {
  PatchmeldOptions options;
  options.Parse(argc - 1, argv + 1);
  if (!options.HasRequired()) {
    options.PrintUsage(argv[0]);
    return 1;
  }
  // Label values are divided by the scale.
  if (options.lScale.value < 1) {
    fprintf(stderr, "Label index scale must be at least 1: %d\n", options.lScale.value);
    return 1;
  }

  std::string extensionX = GetFileExtension(options.outX.value);
  std::string extensionY = GetFileExtension(options.outY.value);
  if (!SameNoCase(extensionX, extensionY)) {
    fprintf(stderr, "Extensions on partials must be the same\n");
    return 1;
  }
  // Both files written to one path would leave only the Y gradient there.
  if (IsSampleType(extensionX) && SameFile(options.outX.value, options.outY.value)) {
    fprintf(stderr, "The X and Y gradient files must differ: %s\n", options.outX.value.c_str());
    return 1;
  }
  double colorMean[3] = {0.0, 0.0, 0.0};
  int width = 0, height = 0;
  int status = 1;
  if (!VisitSampleType(extensionX, [&](auto sample) {
        status = CompositeGradients<typename decltype(sample)::Type>(options, colorMean, width, height);
      })) {
    fprintf(stderr, "Unrecognized extension: %s\n", extensionX.c_str());
    return 1;
  }
  printf("Average: %f %f %f\n", colorMean[0], colorMean[1], colorMean[2]);
  return status;
}
