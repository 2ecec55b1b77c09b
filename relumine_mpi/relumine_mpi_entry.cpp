// The entry of relumine-mpi: relumine's command line, checked alike on every rank, and the banded solve.
#include "relumine_mpi/relumine_mpi_entry.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "grid/background_row_writer.h"
#include "grid/io_counters.h"
#include "image/gradient_sample_type.h"
#include "image/image_factory.h"
#include "image/raw_band_writer.h"
#include "multigrid/solve_drivers.h"
#include "relumine/gradient_shape.h"
#include "relumine/relumine_entry.h"
#include "relumine/solve_plan.h"
#include "relumine/solver_option_params.h"
#include "relumine_mpi/band_finished_rows.h"
#include "relumine_mpi/band_gradient_source.h"
#include "relumine_mpi/band_layout.h"
#include "relumine_mpi/band_resource_check.h"
#include "relumine_mpi/band_solve.h"
#include "support/command_start.h"
#include "support/fatal_error.h"
#include "support/pending_output.h"
#include "support/timing.h"
#include "support/verbosity.h"

std::string ExpandRankPattern(const std::string& temp, int rank) {
  std::string expanded;
  for (size_t i = 0; i < temp.size(); i++) {
    if (temp[i] == '%' && i + 1 < temp.size() && temp[i + 1] == 'r') {
      expanded += std::to_string(rank);
      i++;
    } else {
      expanded += temp[i];
    }
  }
  return expanded;
}

namespace {

MPI_Comm jobComm = MPI_COMM_WORLD;
pthread_t mainThread;

// A failure on any rank ends every rank: the fatal path has removed this rank's unfinished
// outputs (its scratch files never had names), and the abort ends the others, whose signal
// handlers remove theirs. MPI takes calls from the main thread only (MPI_THREAD_FUNNELED): a
// failure on another thread (the I/O thread's scratch writes, the writer's) ends this rank
// alone, and mpirun, seeing its status, ends the others alike.
[[noreturn]] void AbortJob(int status) {
  if (pthread_equal(pthread_self(), mainThread)) MPI_Abort(jobComm, status);
  _exit(status);
}

// Standard error of a rank other than 0 while the command line is checked: every rank checks the
// same things, so rank 0 alone speaks for them, unless a check fails on another rank only (its
// own --temp, say), whose lines are then shown with the rank's name.
class CheckOutput {
 public:
  explicit CheckOutput(int rank) : rank(rank) {
    if (rank == 0) return;
    fflush(stderr);
    captured = tmpfile();
    saved = dup(STDERR_FILENO);
    if (captured && saved >= 0) dup2(fileno(captured), STDERR_FILENO);
  }
  // Restores standard error; shows what was captured when `show`.
  void End(bool show) {
    if (rank == 0 || saved < 0) return;
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    saved = -1;
    if (!captured) return;
    if (show) {
      rewind(captured);
      char line[4096];
      while (fgets(line, sizeof line, captured)) fprintf(stderr, "Rank %d: %s", rank, line);
    }
    fclose(captured);
    captured = nullptr;
  }
  ~CheckOutput() { End(false); }

 private:
  int rank;
  FILE* captured = nullptr;
  int saved = -1;
};

// The worst status of every rank's checks: nonzero ends every rank with it.
int AgreedStatus(int status, MPI_Comm comm) {
  int worst = 0;
  MPI_Allreduce(&status, &worst, 1, MPI_INT, MPI_MAX, comm);
  return worst;
}

// Out-of-core every output but a single-precision one takes its rows as the last pass finishes
// them, at the predicted mean, as relumine's do; the others wait for the exact mean.
bool PassesRowsOn(const RelumineOptions& options, const SolvePlan& plan) {
  return !plan.inCore && !OutputKeepsSinglePrecision(options.outputImage(), options.out.value.c_str());
}

struct RankFigures {
  double peakMB, haloMB, haloMessages, haloSeconds, coarseMB, coarseSeconds, ioReadMB, ioWriteMB;
};

template <class Sample>
int RunBands(const RelumineOptions& options, const SolvePlan& plan, const std::vector<BandLayout>& layouts,
             MPI_Comm comm, int rank) {
  const int W = plan.imageWidth, H = plan.imageHeight, Wp = plan.workingWidth, Hp = plan.workingHeight;
  const int sampleSize = static_cast<int>(sizeof(Sample));
  const BandLevel& band = layouts[rank].level[0];
  const bool outOfCore = !plan.inCore;

  // Raw float and half images are written by every rank at its columns' place in one file that
  // rank 0 creates under its temporary name; every other format streams through rank 0's writer.
  // Either is made before the solve, so that an output choice its format does not offer costs no
  // solve.
  int rawSampleSize = 0;
  const bool inPlace = IsRawBandOutput(options.out.value, rawSampleSize) && !options.depth.set &&
                       !options.compression.set && !options.bigFile.set;
  const bool passOn = PassesRowsOn(options, plan);
  std::unique_ptr<PendingOutput> pending;
  std::string rawPath;
  std::unique_ptr<StreamingGrid> writer;
  int status = 0;
  if (inPlace) {
    if (rank == 0) {
      pending = std::make_unique<PendingOutput>(options.out.value);
      PresizeRawImage(pending->descriptor(), options.out.value, rawSampleSize, W, H);
      rawPath = pending->temporaryPath();
    }
    int length = static_cast<int>(rawPath.size());
    MPI_Bcast(&length, 1, MPI_INT, 0, comm);
    rawPath.resize(static_cast<size_t>(length));
    MPI_Bcast(&rawPath[0], length, MPI_CHAR, 0, comm);
  } else if (rank == 0) {
    writer = outOfCore ? OpenPaddedOutputImage(options.outputImage(), options.out.value.c_str(), W, H, W, H)
                       : OpenOutputImage(options.outputImage(), options.out.value.c_str(), W, H);
    if (!writer) status = 1;
  }
  MPI_Bcast(&status, 1, MPI_INT, 0, comm);
  if (status != 0) return status;

  std::unique_ptr<RawBandWriter> raw;
  std::unique_ptr<BackgroundRowWriter> background;
  std::unique_ptr<BandOutput> output;
  int descriptor = -1;
  if (inPlace) {
    descriptor = rank == 0 ? pending->descriptor() : open(rawPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) FatalSystemError("Failed to open: %s\n", rawPath.c_str());
    raw = std::make_unique<RawBandWriter>(descriptor, options.out.value, rawSampleSize, W, band.bandStart,
                                          band.imageColumns(W));
    output = std::make_unique<InPlaceBandOutput>(*raw, band.imageColumns(W));
  } else {
    std::vector<BandLevel> bands;
    for (const BandLayout& layout : layouts) bands.push_back(layout.level[0]);
    const int blockRows = GatherBlockRows(W);
    // Out-of-core rank 0 converts and writes the image on a thread of its own while it goes on
    // with its band, as relumine does; the ring takes two gathered blocks.
    if (writer && outOfCore) background = std::make_unique<BackgroundRowWriter>(writer.get(), 2 * blockRows);
    output = std::make_unique<GatheredBandOutput>(comm, bands, W, H, background ? background.get() : writer.get(),
                                                  blockRows);
  }

  BandGradientSource xSource(options.inX.value, Hp, Wp - 1, sampleSize, band.origin(), band.rowWidth());
  BandGradientSource ySource(options.inY.value, Hp - 1, Wp, sampleSize, band.origin(), band.rowWidth());
  BandFinishedRows finished(band, plan.solveHeight, W, H, outOfCore, passOn ? output.get() : nullptr);
  SolveParams params = SolverOptionParams(options);
  for (int c = 0; c < 3; c++) params.average[c] = plan.average[c];

  double start = GetTime(), solverTime = 0;
  const double scale = 1.0 / (static_cast<double>(H) * W);
  BandSolveReport report;
  BandSolveHooks hooks;
  // Rows passed on as they finish are moved by the predicted mean's miss of the average asked for.
  hooks.meanPredicted = [&](const double predicted[3]) {
    CheckFinite(predicted);
    if (!passOn) return;
    double shift[3];
    for (int c = 0; c < 3; c++) shift[c] = params.average[c] - predicted[c];
    if (background) background->reset(false, 1);
    finished.SetShift(shift);
  };
  // In memory the finished rows go over the finest level's stored solution, as relumine's do.
  hooks.finishedRowsStore = [&](StreamingGrid& store) { finished.KeepOver(store); };
  // Kept rows go out at the exact mean once every rank's sums are in.
  hooks.passOver = [&] {
    double sums[3];
    MPI_Allreduce(finished.Sums(), sums, 3, MPI_DOUBLE, MPI_SUM, comm);
    CheckFinite(sums);
    if (options.verbose.set && report.meanPredicted)
      printf("\tMean prediction error: %g %g %g\n", report.predictedMean[0] - sums[0] * scale,
             report.predictedMean[1] - sums[1] * scale, report.predictedMean[2] - sums[2] * scale);
    solverTime = GetTime() - start;
    if (passOn) return;
    double shift[3];
    for (int c = 0; c < 3; c++) shift[c] = params.average[c] - sums[c] * scale;
    if (background) background->reset(false, 1);
    else if (writer) writer->reset(false, 1);
    finished.Write(*output, shift);
  };
  SolveBands<Sample>(params, plan.geometry(), layouts, rank, outOfCore, &xSource, &ySource, &finished, comm, report,
                     hooks);
  double written[3];
  if (inPlace) {
    // Every rank's bytes are on the disk before rank 0 moves the file onto its name.
    if (fdatasync(descriptor) != 0) FatalSystemError("Failed to write file: %s\n", options.out.value.c_str());
    if (rank != 0) close(descriptor);
    MPI_Reduce(output->Written(), written, 3, MPI_DOUBLE, MPI_SUM, 0, comm);
    if (rank == 0) {
      pending->commit();
      pending.reset();
      // The writer's line, as relumine's writers print it: the mean of the values they were given.
      printf("Average: %f %f %f\n", written[0] * scale, written[1] * scale, written[2] * scale);
    }
  } else {
    for (int c = 0; c < 3; c++) written[c] = output->Written()[c];
    background.reset();
    writer.reset();
  }
  if (outOfCore) solverTime = GetTime() - start;

  uint64_t workingSet = 0, peakWorkingSet = 0;
  GetMemoryUsage(workingSet, peakWorkingSet);
  RankFigures mine = {static_cast<double>(peakWorkingSet >> 20),
                      report.haloBytes / 1048576.0,
                      static_cast<double>(report.haloMessages),
                      report.haloSeconds,
                      report.coarseBytes / 1048576.0,
                      report.coarseSeconds,
                      static_cast<double>(bytesRead.load() >> 20),
                      static_cast<double>(bytesWritten.load() >> 20)};
  const int ranks = static_cast<int>(layouts.size());
  std::vector<RankFigures> all(static_cast<size_t>(ranks));
  MPI_Gather(&mine, sizeof(RankFigures) / sizeof(double), MPI_DOUBLE, all.data(), sizeof(RankFigures) / sizeof(double),
             MPI_DOUBLE, 0, comm);
  if (rank != 0) return 0;

  if (plan.inCore) printf("Average: %f %f %f\n", written[0] * scale, written[1] * scale, written[2] * scale);
  printf("Solver Time: %5.2f seconds\n", solverTime);
  if (plan.averageGiven) {
    printf("Input Average: ");
    for (int c = 0; c < 3; c++) printf("%f ", plan.average[c]);
    printf("\n");
  }
  double peak = 0, readMB = 0, writtenMB = 0;
  for (const RankFigures& figures : all) {
    peak = std::max(peak, figures.peakMB);
    readMB += figures.ioReadMB;
    writtenMB += figures.ioWriteMB;
  }
  // The largest rank's peak: what each node must have.
  printf("Peak working set: %d MB\n", static_cast<int>(peak));
  printf("I/O (Read/Write): %lld / %lld MB\n", static_cast<long long>(readMB), static_cast<long long>(writtenMB));
  printf("Image Size: %d x %d = %lld MPixels\n", W, H, (static_cast<long long>(W) * H) >> 20);
  if (options.verbose.set)
    for (int r = 0; r < ranks; r++)
      printf("Rank %d: columns %d-%d (%d levels), peak %.0f MB, halo %.1f MB in %.0f messages (%.2f s), coarse level "
             "%.1f MB (%.2f s)\n",
             r, layouts[r].level[0].bandStart, layouts[r].level[0].bandStart + layouts[r].level[0].bandWidth - 1,
             layouts[r].levels, all[r].peakMB, all[r].haloMB, all[r].haloMessages, all[r].haloSeconds,
             all[r].coarseMB, all[r].coarseSeconds);
  return 0;
}

}  // namespace

int RelumineMpiMain(int argc, char** argv, MPI_Comm comm) {
  int rank = 0, ranks = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &ranks);
  jobComm = comm;
  mainThread = pthread_self();
  // Results and statistics come from rank 0 only.
  if (rank != 0) {
    fflush(stdout);
    int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nothing >= 0) {
      dup2(nothing, STDOUT_FILENO);
      close(nothing);
    }
  }

  CheckOutput checkOutput(rank);
  RelumineOptions options;
  const cmdLineOutcome outcome = options.Parse(argc - 1, argv + 1);
  int status =
      CommandStartStatus(outcome, "relumine-mpi", options.MissingRequired(), [&] { options.PrintUsage(argv[0]); });
  SolvePlan plan;
  std::vector<BandLayout> layouts(static_cast<size_t>(ranks));
  GradientSampleType sampleType = GradientSampleType::kNone;
  if (status < 0) {
    if (options.temp.set) options.temp.value = ExpandRankPattern(options.temp.value, rank);
    status = CheckRelumineOptions(options);
  }
  // Bands that wrap around would make the first and last ranks neighbours: not offered yet.
  if (status < 0 && options.wrap.set) {
    fprintf(stderr, "--wrap is not offered by relumine-mpi: solve a wrapping image with relumine\n");
    status = 1;
  }
  if (status < 0) {
    sampleType = GradientPairSampleType(options.inX.value, options.inY.value);
    if (sampleType == GradientSampleType::kNone) status = 1;
  }
  if (status < 0) {
    plan = MakeSolvePlan(options.width.value, options.height.value, options.noPad.set, options.minMGRes.value,
                         options.inCoreRes.value, options.iters.value,
                         options.average.set ? options.average.values : nullptr);
    const int sampleSize =
        VisitGradientSample(sampleType, [](auto tag) { return static_cast<int>(sizeof(typename decltype(tag)::Type)); });
    const GradientShape xShape = {options.inX.value.c_str(), plan.workingHeight, plan.workingWidth - 1, sampleSize};
    const GradientShape yShape = {options.inY.value.c_str(), plan.workingHeight - 1, plan.workingWidth, sampleSize};
    if (!HasExpectedLength(xShape) || !HasExpectedLength(yShape)) status = 1;
  }
  if (status < 0) {
    const int chainLevels = plan.inCore ? CountLevels(plan.solveWidth, plan.solveHeight, options.minMGRes.value)
                                        : CountLevels(plan.solveWidth, plan.solveHeight, options.inCoreRes.value);
    std::string problem;
    for (int r = 0; r < ranks && status < 0; r++)
      if (!MakeBandLayout(plan.solveWidth, chainLevels, ranks, r, layouts[r], problem)) {
        fprintf(stderr, "%s\n", problem.c_str());
        status = 1;
      }
  }
  // A run that goes on has status -1 on every rank; --help and --version end with 0.
  const int mine = status < 0 ? 0 : (status == 0 ? -2 : status);
  const int agreed = AgreedStatus(mine, comm);
  int zeroStatus = mine;
  MPI_Bcast(&zeroStatus, 1, MPI_INT, 0, comm);
  checkOutput.End(agreed > 0 && zeroStatus <= 0 && mine > 0);
  if (agreed > 0) return agreed;
  if (mine == -2) return 0;

  // Each rank's share must fit its own memory and, out-of-core, its own scratch directory: a rank
  // whose share does not says so in one line with its name, and every rank ends.
  const int sampleSize =
      VisitGradientSample(sampleType, [](auto tag) { return static_cast<int>(sizeof(typename decltype(tag)::Type)); });
  const int storageSize = plan.inCore || options.fullOOC.set ? 4 : 2;
  // Out-of-core only single-precision outputs keep the finished rows in a scratch file.
  const bool finishedRowsFile = OutputKeepsSinglePrecision(options.outputImage(), options.out.value.c_str());
  const int fits =
      CheckBandResources(plan, layouts, rank, storageSize, sampleSize, options.iters.value, finishedRowsFile) ? 0 : 1;
  if (AgreedStatus(fits, comm) > 0) return 1;

  if (options.verbose.set) verbosityLevel = 2;
  char prefix[64];
  snprintf(prefix, sizeof prefix, "Rank %d: ", rank);
  SetFatalMessagePrefix(prefix);
  SetFatalExitHook(AbortJob);
  return VisitGradientSample(sampleType, [&](auto tag) {
    return RunBands<typename decltype(tag)::Type>(options, plan, layouts, comm, rank);
  });
}
