// The entry of patchmeld: options, checks and the choice of the gradient sample type.
#include "patchmeld/patchmeld_entry.h"

#include <Imath/half.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "patchmeld/composite_gradients.h"
#include "patchmeld/patchmeld_options.h"
#include "support/file_extension.h"
#include "support/same_file.h"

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
  bool knownExtension = false;
  for (const char* sampleType : {"int16", "int", "half", "float", "double"})
    knownExtension = knownExtension || SameNoCase(extensionX, sampleType);
  if (knownExtension && IsSameFile(options.outX.value, options.outY.value)) {
    fprintf(stderr, "The X and Y gradient files must differ: %s\n", options.outX.value.c_str());
    return 1;
  }
  double colorMean[3] = {0.0, 0.0, 0.0};
  int width = 0, height = 0;
  int status;
  if (SameNoCase(extensionX, "int16")) status = CompositeGradients<short>(options, colorMean, width, height);
  else if (SameNoCase(extensionX, "int")) status = CompositeGradients<int>(options, colorMean, width, height);
  else if (SameNoCase(extensionX, "half")) status = CompositeGradients<half>(options, colorMean, width, height);
  else if (SameNoCase(extensionX, "float")) status = CompositeGradients<float>(options, colorMean, width, height);
  else if (SameNoCase(extensionX, "double")) status = CompositeGradients<double>(options, colorMean, width, height);
  else {
    fprintf(stderr, "Unrecognized extension: %s\n", extensionX.c_str());
    return 1;
  }
  printf("Average: %f %f %f\n", colorMean[0], colorMean[1], colorMean[2]);
  return status;
}
