// The entry of layermeld: options, checks, the canvas, the seams and the blend.
#include "layermeld/layermeld_entry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fem/level_stencil.h"
#include "image/image_factory.h"
#include "image/label_image_writer.h"
#include "layermeld/blend_output.h"
#include "layermeld/blend_solve.h"
#include "layermeld/canvas_geometry.h"
#include "layermeld/coverage_scan.h"
#include "layermeld/distance_seams.h"
#include "layermeld/gradient_rows.h"
#include "layermeld/layer.h"
#include "layermeld/layermeld_options.h"
#include "layermeld/loaded_seams.h"
#include "multigrid/solve_drivers.h"
#include "patchmeld/input_lists.h"
#include "relumine/resource_check.h"
#include "relumine/solve_plan.h"
#include "relumine/solver_option_params.h"
#include "support/command_start.h"
#include "support/fatal_error.h"
#include "support/same_file.h"
#include "support/text_file.h"
#include "support/timing.h"
#include "support/verbosity.h"

namespace {

// Reduced seam grids of all layers together hold at most this many cells (4 bytes each).
constexpr int64_t kSeamCellBudget = int64_t{1} << 23;
// Beyond this a canvas side would take the solve sizes and row lengths out of 32-bit integers.
constexpr int kMaxCanvasSide = 1 << 24;

// The checks that need no file: values the options hold.
bool CheckOptionValues(const LayermeldOptions& options) {
  if (options.layers.empty()) {
    fprintf(stderr, "No layers given: name the layer images after the options\n");
    return false;
  }
  // The parsed value is dropped here; only the verdict counts. OutputOptions parses the same
  // string again once the layers' own depths are at hand.
  OutputDepth depth;
  if (options.depth.set && !ParseOutputDepth(options.depth.value, depth)) {
    fprintf(stderr, "--depth must be 8, 16 or float, not %s\n", options.depth.value.c_str());
    return false;
  }
  // The string is passed on as it stands by OutputOptions, so this comparison is the one place
  // here that limits it to the three names. Case matters: "LZW" is refused.
  if (options.compression.set) {
    const std::string& value = options.compression.value;
    if (value != "none" && value != "lzw" && value != "deflate") {
      fprintf(stderr, "--compression must be none, lzw or deflate, not %s\n", value.c_str());
      return false;
    }
  }
  if (options.minMGRes.value < 2 || options.minMGRes.value > kMaxCanvasSide) {
    fprintf(stderr, "--minMGRes must be from 2 to %d: %d\n", kMaxCanvasSide, options.minMGRes.value);
    return false;
  }
  if (options.inCoreRes.value < 1) {
    fprintf(stderr, "--inCoreRes must be at least 1: %d\n", options.inCoreRes.value);
    return false;
  }
  if (options.iters.value < 1 || options.iters.value > kMaxIterations) {
    fprintf(stderr, "--iters must be from 1 to %d: %d\n", kMaxIterations, options.iters.value);
    return false;
  }
  return true;
}

// An output that is one of the inputs would be overwritten while it is read.
bool CheckOutputsApart(const LayermeldOptions& options) {
  // A copy, so that the position list and the seam image can join the layers in one list without
  // changing the options.
  std::vector<std::string> inputs = options.layers;
  if (options.positions.set) inputs.push_back(options.positions.value);
  if (options.loadSeams.set) inputs.push_back(options.loadSeams.value);
  std::vector<const std::string*> outputs = {&options.out.value};
  if (options.saveSeams.set) outputs.push_back(&options.saveSeams.value);
  for (const std::string* output : outputs)
    for (const std::string& input : inputs)
      if (IsSameFile(*output, input)) {
        fprintf(stderr, "The output %s is the input %s: write it elsewhere\n", output->c_str(), input.c_str());
        return false;
      }
  // Both files are open at the same time during the solve, so one path for the two would mix their
  // contents.
  if (options.saveSeams.set && IsSameFile(options.out.value, options.saveSeams.value)) {
    fprintf(stderr, "The output and the saved seams must differ: %s\n", options.out.value.c_str());
    return false;
  }
  return true;
}

// The layers' places: the position list, one line per layer; else where each layer's file says it
// lies (TIFF position tags), or the origin. `canvas` gets the largest canvas size the files record.
bool ReadPlacements(const LayermeldOptions& options, std::vector<Placement>& placements, ImagePlacement& canvas) {
  // A layer whose file records no position keeps this default place, unless a position list is
  // given.
  placements.assign(options.layers.size(), Placement{});
  canvas = ImagePlacement{};
  for (size_t k = 0; k < options.layers.size(); k++) {
    const ImagePlacement recorded = ReadImagePlacement(options.layers[k].c_str());
    if (recorded.hasPosition) placements[k] = Placement{recorded.x, recorded.y};
    // Width and height are maximised separately, so the result may be a size no single file
    // records: 4000 x 1000 and 3000 x 2000 give 4000 x 2000.
    if (recorded.hasCanvasSize) {
      canvas.hasCanvasSize = true;
      canvas.canvasWidth = std::max(canvas.canvasWidth, recorded.canvasWidth);
      canvas.canvasHeight = std::max(canvas.canvasHeight, recorded.canvasHeight);
    }
  }
  // A position list changes only the places. The canvas size gathered from the files above stays
  // in force either way.
  if (!options.positions.set) return true;
  const char* path = options.positions.value.c_str();
  std::string text, reason;
  if (!ReadTextFile(options.positions.value, text, reason)) {
    fprintf(stderr, "Failed to read: %s\n\t%s\n", path, reason.c_str());
    return false;
  }
  ListLine bad;
  if (!ParsePositionList(text, placements, bad)) {
    fprintf(stderr, "Bad position in %s line %d: \"%s\" (want two whole numbers: x y)\n", path, bad.number,
            bad.text.c_str());
    return false;
  }
  // Places are matched to layers by index, and Blend reads placements[k] for every layer, so the
  // counts must be equal before this returns true.
  const size_t count = options.layers.size();
  if (placements.size() != count) {
    fprintf(stderr, "Too %s positions in %s: %zu pairs for %zu layers\n", placements.size() < count ? "few" : "many",
            path, placements.size(), count);
    return false;
  }
  return true;
}

// The canvas the options, the layers' files or the layers' union give, with the layers moved onto it.
bool PlaceCanvas(const LayermeldOptions& options, const ImagePlacement& recorded, std::vector<Layer>& layers,
                 CanvasGeometry& canvas) {
  // Later sources override earlier ones: the layers' union, then a size recorded in the files with
  // its corner at 0, 0, then the options. --canvas replaces only the size and --offset only the
  // corner, so --canvas alone keeps the corner of the union, or 0, 0 when a file recorded a size.
  canvas = LayerUnion(layers);
  if (recorded.hasCanvasSize) canvas = CanvasGeometry{recorded.canvasWidth, recorded.canvasHeight, 0, 0};
  if (options.canvas.set && !ParseCanvasSize(options.canvas.value, canvas.width, canvas.height)) {
    fprintf(stderr, "--canvas needs a size WxH of whole numbers of at least 1, not %s\n", options.canvas.value.c_str());
    return false;
  }
  if (options.offset.set && !ParseCanvasOffset(options.offset.value, canvas.x, canvas.y)) {
    fprintf(stderr, "--offset needs a corner x,y of whole numbers, not %s\n", options.offset.value.c_str());
    return false;
  }
  // Tested after every source has had its say, since the union or a recorded size can be too large
  // just as --canvas can.
  if (canvas.width > kMaxCanvasSide || canvas.height > kMaxCanvasSide) {
    fprintf(stderr, "The canvas must be at most %d x %d: %d x %d (set --canvas)\n", kMaxCanvasSide, kMaxCanvasSide,
            canvas.width, canvas.height);
    return false;
  }
  if (options.wrap.set && canvas.width < kMinPeriodicWidth) {
    fprintf(stderr, "--wrap needs a canvas at least %d pixels wide: %d\n", kMinPeriodicWidth, canvas.width);
    return false;
  }
  // The corner is subtracted before wrapping because WrapAround takes the place modulo the width,
  // counted from canvas column 0. With the corner at x = 100 and a width of 3600, a layer at x =
  // 3900 moves to 3800 and wraps to 200. Once wrapped, a layer meets the canvas in x wherever it
  // lies, so only its rows can put it off the canvas.
  for (Layer& layer : layers) {
    layer.MoveOrigin(canvas.x, canvas.y);
    if (options.wrap.set) layer.WrapAround(canvas.width);
    if (!layer.Meets(canvas.width, canvas.height)) {
      // The canvas corner is added back so that the message speaks in the coordinates of the
      // position list rather than the canvas. With --wrap the x shown may differ from the listed
      // one by a multiple of the width.
      fprintf(stderr, "Layer %s (%d x %d at %lld, %lld) lies off the %d x %d canvas: check its position, --canvas and --offset\n",
              layer.path().c_str(), layer.width(), layer.height(), layer.x() + canvas.x, layer.y() + canvas.y,
              canvas.width, canvas.height);
      return false;
    }
  }
  return true;
}

// The output's choices: --depth, or the deepest layer's depth as far as the format stores it.
OutputImageOptions OutputOptions(const LayermeldOptions& options, const std::vector<Layer>& layers) {
  OutputImageOptions output;
  output.quality = options.quality.value;
  if (options.depth.set) {
    // The result needs no test: CheckOptionValues has already accepted this string.
    ParseOutputDepth(options.depth.value, output.depth);
  } else {
    OutputDepth deepest = OutputDepth::k8Bit;
    // std::max compares the enumerators' values, so OutputDepth has to list its depths from
    // shallowest to deepest for this to find the deepest.
    for (const Layer& layer : layers) deepest = std::max(deepest, StoredSampleDepth(layer.path().c_str()));
    output.depth = StorableDepth(options.out.value.c_str(), deepest);
  }
  if (options.compression.set) output.compression = options.compression.value;
  output.bigFile = options.bigtiff.set;
  return output;
}

// Runs the whole blend and returns the exit status. The layers are placed first, then scanned for
// coverage, and the seams, plan and outputs are set up from that. The solve then does the pixel
// work by pulling gradient rows, which read the seams and colours, and handing finished rows to
// the output. Failures found here return 1; helpers that call FatalError end the process
// themselves.
int Blend(const LayermeldOptions& options) {
  std::vector<Placement> placements;
  ImagePlacement recordedCanvas;
  if (!ReadPlacements(options, placements, recordedCanvas)) return 1;
  std::vector<Layer> layers;
  layers.reserve(options.layers.size());
  for (size_t k = 0; k < options.layers.size(); k++)
    layers.emplace_back(options.layers[k], placements[k].x, placements[k].y);
  CanvasGeometry canvas;
  if (!PlaceCanvas(options, recordedCanvas, layers, canvas)) return 1;
  const int W = canvas.width, H = canvas.height;
  const int count = static_cast<int>(layers.size());
  // Asked before the coverage scan and the solve, so that a label image which cannot be written
  // costs neither.
  if (options.saveSeams.set && !CanWriteLabelImage(options.saveSeams.value, count)) return 1;

  double start = GetTime();
  std::unique_ptr<DistanceSeams> found;
  int scale = 0;
  // The scale is chosen to keep the reduced grids within kSeamCellBudget: 8388608 cells of 4
  // bytes, or 32 MB for all layers together.
  if (!options.loadSeams.set) {
    scale = DistanceSeams::ChooseScale(layers, kSeamCellBudget);
    found = std::make_unique<DistanceSeams>(layers, W, scale);
  }
  // Needed with loaded seams too, when `found` is null: the covered count also tells an empty
  // canvas from a usable one and decides whether the output wants alpha.
  const int64_t covered = ScanLayers(layers, W, H, found.get());
  if (covered == 0) {
    fprintf(stderr, "No layer covers any pixel of the %d x %d canvas: check the layers' alpha, positions and --canvas\n",
            W, H);
    return 1;
  }
  const double seamTime = GetTime() - start;
  std::unique_ptr<LoadedSeams> loaded;
  if (options.loadSeams.set) loaded = std::make_unique<LoadedSeams>(options.loadSeams.value, layers, W, H);
  // Exactly one of the two pointers is set, as both depend on --loadSeams. `gradients` keeps this
  // reference and uses it on its own thread; being declared later, it is destroyed first, which
  // joins that thread while the seams still exist.
  SeamSource& seams = loaded ? static_cast<SeamSource&>(*loaded) : static_cast<SeamSource&>(*found);

  SolvePlan plan =
      MakeSolvePlan(W, H, true, options.minMGRes.value, options.inCoreRes.value, options.iters.value, nullptr,
                    options.wrap.set);
  const int sampleSize = static_cast<int>(sizeof(float)), storageSize = options.fullOOC.set ? 4 : 2;
  // The out-of-core blend solves at the predicted mean: its rows go to the outputs as they finish.
  if (plan.inCore ? !CheckInCoreResources(plan, sampleSize, storageSize, options.iters.value, false)
                  : !CheckOutOfCoreResources(plan, options.inCoreRes.value, storageSize, sampleSize,
                                             options.iters.value, false))
    return 1;

  // Outputs are made before the solve, so that a wrong extension costs no solve. Alpha whenever
  // some canvas pixel is uncovered and the format stores it.
  const bool someUncovered = covered < static_cast<int64_t>(W) * H;
  const char* outPath = options.out.value.c_str();
  const OutputImageOptions outputOptions = OutputOptions(options, layers);
  std::unique_ptr<StreamingGrid> writer;
  // A null writer here is not yet a failure: the plain output is tried next, and `withAlpha` tells
  // BlendOutput which of the two it got.
  if (someUncovered) writer = OpenOutputImageWithAlpha(outputOptions, outPath, W, H);
  const bool withAlpha = writer != nullptr;
  if (!writer) writer = OpenOutputImage(outputOptions, outPath, W, H);
  if (!writer) return 1;
  std::unique_ptr<LabelImageWriter> savedSeams;
  const int unlabelledValue = UnlabelledValue(count);
  if (options.saveSeams.set) {
    savedSeams = OpenLabelImageWriter(options.saveSeams.value, W, H, count);
    if (!savedSeams) return 1;
  }

  std::vector<PlacedImage<float>> colours;
  colours.reserve(layers.size());
  // PlaceCanvas has already refused layers off the canvas, which OpenColour would treat as fatal.
  for (const Layer& layer : layers) colours.push_back(layer.OpenColour(W, H));
  // The label writer is lent as a raw pointer, so `savedSeams` must stay open until the last
  // gradient row has been formed.
  GradientRows gradients(std::move(colours), seams, W, H, savedSeams.get(), unlabelledValue, options.wrap.set);
  double mean[3] = {0, 0, 0};
  // The shift is worked out in a callback because the mean is complete only when every gradient
  // row has been formed. The callback also fills the outer `mean`, even when --average overrides
  // it, so the summary below reports the covered pixels' own mean.
  BlendOutput output(std::move(writer), withAlpha, layers, W, H, plan.solveWidth, plan.solveHeight,
                     [&](double shift[3]) {
                       if (!gradients.finished()) FatalError("The blend was written before its gradients were read\n");
                       gradients.CoveredMean(mean);
                       for (int c = 0; c < 3; c++) shift[c] = options.average.set ? options.average.values[c] : mean[c];
                     });

  const SolveParams params = SolverOptionParams(options);
  const double solveStart = GetTime();
  SolveBlend(plan, params, gradients.xGrid(), gradients.yGrid(), &output);
  const double solveTime = GetTime() - solveStart;
  // Labels are read as the gradient rows form, during the solve, so the warning waits until the
  // solve has returned.
  if (loaded) loaded->Warn();
  output.Close();
  // Releases the label writer only now that the solve has taken all the gradient rows.
  savedSeams.reset();

  printf("Canvas: %d x %d at %lld, %lld, %d layers\n", W, H, canvas.x, canvas.y, count);
  if (found) printf("Seams: 1/%d scale, %5.2f seconds\n", scale, seamTime);
  printf("Covered Average: %f %f %f\n", mean[0], mean[1], mean[2]);
  printf("Solver Time: %5.2f seconds (%s)\n", solveTime, plan.inCore ? "in-core" : "out-of-core");
  uint64_t workingSet = 0, peakWorkingSet = 0;
  GetMemoryUsage(workingSet, peakWorkingSet);
  // Shifting by 20 turns bytes into units of 1048576: 3221225472 bytes print as 3072.
  printf("Peak working set: %d MB\n", static_cast<int>(peakWorkingSet >> 20));
  return 0;
}

}  // namespace

// Parses the options without the program's name, checks them and starts the blend. A status of 0
// or more from CommandStartStatus is the exit status and ends the run; a negative one means carry
// on.
int LayermeldMain(int argc, char** argv) {
  LayermeldOptions options;
  const cmdLineOutcome outcome = options.Parse(argc - 1, argv + 1);
  const int status = CommandStartStatus(outcome, "layermeld", options.out.set ? "" : "--out (-o)",
                                        [&] { options.PrintUsage(argv[0]); });
  if (status >= 0) return status;
  // Evaluated left to right, stopping at the first failure: plain values first, then comparisons
  // of files, and the scratch directory only for options that passed both.
  if (!CheckOptionValues(options) || !CheckOutputsApart(options) || !UseScratchDirectory(options.temp)) return 1;
  // The thread count and the two reporting globals are set before Blend, which starts the work
  // they govern.
  SetSolverThreads(options.threads.value);
  if (options.verbose.set) verbosityLevel = 2;
  progressReport = options.progress.set;
  return Blend(options);
}
