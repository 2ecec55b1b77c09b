// The entry of patchmeld: options, checks and the choice of the gradient sample type.
#include "patchmeld/patchmeld_entry.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/gradient_sample_type.h"
#include "patchmeld/composite_gradients.h"
#include "patchmeld/patchmeld_options.h"
#include "support/command_start.h"
#include "support/same_file.h"

int PatchmeldMain(int argc, char** argv) {
  PatchmeldOptions options;
  const cmdLineOutcome outcome = options.Parse(argc - 1, argv + 1);
  const int startStatus =
      CommandStartStatus(outcome, "patchmeld", options.MissingRequired(), [&] { options.PrintUsage(argv[0]); });
  if (startStatus >= 0) return startStatus;

  GradientSampleType sampleType = GradientPairSampleType(options.outX.value, options.outY.value);
  if (sampleType == GradientSampleType::kNone) return 1;
  // Both files written to one path would leave only the Y gradient there.
  if (IsSameFile(options.outX.value, options.outY.value)) {
    fprintf(stderr, "The X and Y gradient files must differ: %s\n", options.outX.value.c_str());
    return 1;
  }
  double colorMean[3] = {0.0, 0.0, 0.0};
  int width = 0, height = 0;
  int status = VisitGradientSample(sampleType, [&](auto tag) {
    return CompositeGradients<typename decltype(tag)::Type>(options, colorMean, width, height);
  });
  // Results only after success: a script reading them never takes a failed run's for a result.
  if (status != 0) return status;
  // Without --noPad a row is added at the bottom, and a column at the right unless the rows wrap.
  const int padding = options.noPad.set ? 0 : 1;
  const int columnPadding = options.wrap.set ? 0 : padding;
  printf("Input Size: %d x %d\n", width - columnPadding, height - padding);
  printf("Average: %f %f %f\n", colorMean[0], colorMean[1], colorMean[2]);
  return 0;
}
