// The two streaming passes of a level chain equal a V-cycle computed level by level on whole arrays.
#include <gtest/gtest.h>

#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fem/case_tables.h"
#include "grid/memory_backed_grid.h"
#include "grid/multi_stream_io_server.h"
#include "multigrid/channel_team.h"
#include "multigrid/multigrid_streaming_solver.h"

namespace {

// A whole level in the stored-row layout: (row, channel, column) at (3 row + channel) width + column.
struct Field {
  int width = 0, height = 0;
  std::vector<double> values;
  Field() = default;
  Field(int width, int height) : width(width), height(height), values(static_cast<size_t>(width) * height * 3, 0.0) {}
  // The row offset is computed in size_t, so large fields do not overflow int. With width 32, row
  // 2, channel 1, column 5 is value (6 + 1) * 32 + 5 = 229.
  double& at(int r, int c, int x) { return values[(static_cast<size_t>(3) * r + c) * width + x]; }
  double at(int r, int c, int x) const { return values[(static_cast<size_t>(3) * r + c) * width + x]; }
  std::vector<float> Floats() const { return std::vector<float>(values.begin(), values.end()); }
};

Field RandomField(int width, int height, unsigned seed, double amplitude) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-amplitude, amplitude);
  Field field(width, height);
  // Rounding to float here makes Floats() lossless, so the streamed chain and the double reference
  // start from identical inputs.
  for (double& v : field.values) v = static_cast<float>(uniform(random));
  return field;
}

double MaxAbs(const Field& f) {
  double m = 0;
  // std::max keeps m when the comparison with a NaN is false, so a NaN does not raise the maximum;
  // ExpectClose still fails on it value by value.
  for (double v : f.values) m = std::max(m, std::fabs(v));
  return m;
}

// The level's own tables, applied on whole arrays of scaled unknowns.
template <class Level>
struct ReferenceLevel {
  const Level* level;

  // One row of the operator for one channel. With `centre` false the unknown's own tap is left
  // out, which is the sum a relaxation needs. It reads y as it stands, so during a sweep
  // neighbours already updated contribute their new values.
  double Apply(const Field& y, int row, int c, int column, bool centre) const {
    int cy = BoundaryCase(row, y.height), cx = BoundaryCase(column, y.width);
    double sum = 0;
    for (int dy = -2; dy <= 2; dy++)
      for (int dx = -2; dx <= 2; dx++) {
        int r = row + dy, x = column + dx;
        // Taps that reach outside the grid are dropped, not mirrored: in the corner (0, 0) only dy
        // and dx of 0 to 2 remain, 9 of the 25 taps.
        if ((!centre && dy == 0 && dx == 0) || r < 0 || r >= y.height || x < 0 || x >= y.width) continue;
        sum += level->FullStencil().taps[cy][cx][dy + 2][dx + 2] * y.at(r, c, x);
      }
    return sum;
  }

  // Gauss-Seidel in place, with the columns of a row taken in four interleaved sets: 0, 4, 8, ...,
  // then 1, 5, 9, ... The stencil reaches two columns, so members of one set do not depend on each
  // other, but later sets and rows see their new values. Another order would give other numbers
  // after the same count of sweeps.
  void Sweeps(const Field& rhs, Field& y, int sweeps) const {
    for (int k = 0; k < sweeps; k++)
      for (int row = 0; row < y.height; row++)
        for (int c = 0; c < 3; c++)
          for (int residue = 0; residue < 4; residue++)
            for (int column = residue; column < y.width; column += 4) {
              int cy = BoundaryCase(row, y.height), cx = BoundaryCase(column, y.width);
              // Solves the unknown's own equation with its neighbours held fixed: the off-centre
              // sum moves to the right-hand side and the table's reciprocal replaces a division.
              y.at(row, c, column) = (rhs.at(row, c, column) - Apply(y, row, c, column, false)) *
                                     level->FullStencil().reciprocal[cy][cx];
            }
  }

  Field Residual(const Field& rhs, const Field& y) const {
    Field residual(y.width, y.height);
    for (int row = 0; row < y.height; row++)
      for (int c = 0; c < 3; c++)
        for (int x = 0; x < y.width; x++) residual.at(row, c, x) = rhs.at(row, c, x) - Apply(y, row, c, x, true);
    return residual;
  }

  // The transpose of the prolongation: coarse (a, x) takes fine rows 2a - 1 .. 2a + 2 and columns 2x - 1 .. 2x + 2.
  Field Restrict(const Field& fine) const {
    // Each side is halved, and the weights are chosen by the coarse position's boundary case, not
    // the fine one's. The tables are those of the finer level, so this is called on the level that
    // owns the residual.
    Field coarse(fine.width / 2, fine.height / 2);
    for (int a = 0; a < coarse.height; a++)
      for (int c = 0; c < 3; c++)
        for (int x = 0; x < coarse.width; x++) {
          int cy = BoundaryCase(a, coarse.height), cx = BoundaryCase(x, coarse.width);
          double sum = 0;
          for (int l = 0; l < 4; l++)
            for (int m = 0; m < 4; m++) {
              int r = 2 * a - 1 + l, column = 2 * x - 1 + m;
              // At the borders part of the 4 x 4 support falls outside: coarse row 0 asks for fine
              // rows -1 to 2 and loses -1, and with 24 fine rows coarse row 11 asks for 21 to 24
              // and loses 24.
              if (r < 0 || r >= fine.height || column < 0 || column >= fine.width) continue;
              sum += level->ProlongationY()[cy][l] * level->ProlongationX()[cx][m] * fine.at(r, c, column);
            }
          coarse.at(a, c, x) = sum;
        }
    return coarse;
  }

  // Adds the prolonged coarse field into this (finer) level's field.
  void AddProlonged(const Field& coarse, Field& fine) const {
    // Scatters where Restrict gathers, with the same weights and index ranges. Neighbouring coarse
    // values overlap on the fine grid, so contributions accumulate, and `fine` must already hold
    // the relaxed values being corrected. The coarse values must be in this level's scaled units
    // beforehand.
    for (int r = 0; r < coarse.height; r++)
      for (int c = 0; c < 3; c++)
        for (int x = 0; x < coarse.width; x++) {
          int cy = BoundaryCase(r, coarse.height), cx = BoundaryCase(x, coarse.width);
          for (int l = 0; l < 4; l++)
            for (int m = 0; m < 4; m++) {
              int k = 2 * r - 1 + l, column = 2 * x - 1 + m;
              if (k < 0 || k >= fine.height || column < 0 || column >= fine.width) continue;
              fine.at(k, c, column) += level->ProlongationY()[cy][l] * level->ProlongationX()[cx][m] * coarse.at(r, c, x);
            }
        }
  }
};

// `levels` counts the finest one, so both sides must halve levels - 1 times: 96 x 16 with four
// levels ends at 12 x 2. `iterations` is the number of sweeps per level in each of the two passes.
struct ChainCase {
  const char* name;
  int width, height, levels, iterations;
};

const ChainCase kChainCases[] = {
    {"three levels", 32, 24, 3, 2},
    {"two levels, one sweep", 16, 16, 2, 1},
    {"two levels, five sweeps", 40, 12, 2, 5},
    {"wide, four levels", 96, 16, 4, 3},
    {"one level", 12, 10, 1, 2},
};

// The constructor runs both streamed passes and the reference, leaving only the fields to compare.
// `Storage` is the sample type of the rows the levels keep between the passes.
template <class Storage>
struct ChainRun {
  using Level = MultiGridStreamingSolver<float, 1, 2, 3, Storage>;
  Field coarseRhs, coarseRelaxed, output;
  Field referenceCoarseRhs, referenceCoarseRelaxed, referenceOutput;

  // With `exchange`, every level takes it as its halo hook (and has no halo columns), so the
  // steps run in the phases of a band.
  ChainRun(const ChainCase& c, bool outOfCore, LevelHaloExchange* exchange = nullptr) {
    // Index 0 is the coarsest level. The levels point at each other inside this vector, so it must
    // not be resized once they are linked.
    std::vector<Level> levels(c.levels);
    for (int k = 0; k < c.levels; k++) {
      levels[k].coarser = k > 0 ? &levels[k - 1] : nullptr;
      levels[k].finer = k + 1 < c.levels ? &levels[k + 1] : nullptr;
      levels[k].haloExchange = exchange;
    }
    Level* finest = &levels[c.levels - 1];
    Level* coarsest = &levels[0];
    Level::BuildChain(finest, c.width, c.height, outOfCore);
    int wc = coarsest->Width(), hc = coarsest->Height();

    Field rhs = RandomField(c.width, c.height, 3u + c.width, 20.0);
    Field initial = RandomField(c.width, c.height, 7u + c.height, 5.0);
    // Unrelated to the first pass's coarse result, so the second pass is checked against a coarse
    // solution that it cannot have kept from the first.
    Field coarseGuess = RandomField(wc, hc, 11u, 5.0);

    // Restriction pass, fed from whole arrays.
    std::vector<float> rhsRows = rhs.Floats(), initialRows = initial.Floats();
    std::vector<float> sinkRows(static_cast<size_t>(wc) * hc * 3), relaxedRows(sinkRows.size());
    // Row sizes are in bytes: three channels of four-byte floats make 12 bytes per column, so 32
    // columns take 384. The grids work on the vectors' memory, which must outlive the pass.
    MemoryBackedGrid rhsGrid(rhsRows.data(), c.width * 12, c.height);
    MemoryBackedGrid initialGrid(initialRows.data(), c.width * 12, c.height);
    MemoryBackedGrid sinkGrid(sinkRows.data(), wc * 12, hc), relaxedGrid(relaxedRows.data(), wc * 12, hc);
    // The inputs belong to the finest level and the two sinks to the coarsest, although the ends
    // are attached through the finest level alone.
    PassEnds<float> restrictionEnds;
    restrictionEnds.rhsInput = &rhsGrid;
    restrictionEnds.initialSolution = &initialGrid;
    restrictionEnds.rhsSink = &sinkGrid;
    restrictionEnds.output = &relaxedGrid;
    for (Level& level : levels) {
      level.SetComputeResidual(true);
      level.ClearNorms();
    }
    // The I/O server is stopped while the ends are attached and the pass is initialised, runs
    // during the pass, and is joined again before EndPass and before the result arrays are read.
    multiStreamIOServer.join();
    finest->AttachPass(restrictionEnds);
    finest->SetUp();
    finest->InitRestriction(c.iterations);
    multiStreamIOServer.start();
    finest->FinishRestriction();
    multiStreamIOServer.join();
    Level::EndPass(finest);

    // Prolongation pass from an arbitrary coarse solution into the finest rows.
    std::vector<float> guessRows = coarseGuess.Floats(), outputRows(static_cast<size_t>(c.width) * c.height * 3);
    MemoryBackedGrid guessGrid(guessRows.data(), wc * 12, hc), outputGrid(outputRows.data(), c.width * 12, c.height);
    // No right-hand side is given: the levels take theirs, and the relaxed solutions to be
    // corrected, from what they kept in the restriction pass. The same level objects must
    // therefore serve both passes, in this order.
    PassEnds<float> prolongationEnds;
    prolongationEnds.initialSolution = &guessGrid;
    prolongationEnds.output = &outputGrid;
    for (Level& level : levels) {
      level.SetComputeResidual(false);
      level.ClearNorms();
    }
    finest->AttachPass(prolongationEnds);
    coarsest->InitProlongation(c.iterations);
    multiStreamIOServer.start();
    // The coarsest level drives the pass until it has no step left; the finer levels then still
    // have rows in flight, which the drain finishes. In a chain of one level `finer` is null here.
    while (coarsest->StepProlongation()) {
    }
    Level::DrainProlongation(coarsest->finer);
    multiStreamIOServer.join();
    Level::EndPass(coarsest);

    coarseRhs = FromFloats(sinkRows, wc, hc);
    coarseRelaxed = FromFloats(relaxedRows, wc, hc);
    output = FromFloats(outputRows, c.width, c.height);

    // The same V-cycle on whole arrays.
    std::vector<Field> b(c.levels), y(c.levels);
    b[c.levels - 1] = rhs;
    // Downwards, each level is relaxed first and its residual then becomes the next coarser
    // right-hand side, so b[k - 1] is filled just before the loop reaches it.
    for (int k = c.levels - 1; k >= 0; k--) {
      ReferenceLevel<Level> ref{&levels[k]};
      // Coarser levels solve for a correction and start from zero; only the finest has an initial
      // solution.
      y[k] = Field(levels[k].Width(), levels[k].Height());
      // The tables act on scaled unknowns, where solution = unknown * Scale(), so the initial
      // solution is divided on entry and results are multiplied on the way out.
      if (k == c.levels - 1)
        for (size_t i = 0; i < y[k].values.size(); i++) y[k].values[i] = initial.values[i] / levels[k].Scale();
      ref.Sweeps(b[k], y[k], c.iterations);
      if (k > 0) b[k - 1] = ref.Restrict(ref.Residual(b[k], y[k]));
    }
    referenceCoarseRhs = b[0];
    referenceCoarseRelaxed = Scaled(y[0], levels[0].Scale());
    // Replaces y[0] as the starting point, while b[0] remains the right-hand side restricted in
    // the first half.
    Field up = Scaled(coarseGuess, 1.0 / levels[0].Scale());
    ReferenceLevel<Level>{&levels[0]}.Sweeps(b[0], up, c.iterations);
    for (int k = 1; k < c.levels; k++) {
      Field fine = y[k];
      // Converts between the two levels' units. With scales 2 on the coarser and 4 on the finer
      // level, an unknown of 3 is a solution of 6, which the finer level writes as 3 * 2 / 4 =
      // 1.5.
      ReferenceLevel<Level>{&levels[k]}.AddProlonged(Scaled(up, levels[k - 1].Scale() / levels[k].Scale()), fine);
      ReferenceLevel<Level>{&levels[k]}.Sweeps(b[k], fine, c.iterations);
      up = fine;
    }
    referenceOutput = Scaled(up, levels[c.levels - 1].Scale());
  }

  // The vector must hold exactly width * height * 3 values; a longer one would write past the
  // field.
  static Field FromFloats(const std::vector<float>& rows, int width, int height) {
    Field f(width, height);
    for (size_t i = 0; i < rows.size(); i++) f.values[i] = rows[i];
    return f;
  }
  static Field Scaled(const Field& f, double factor) {
    Field g = f;
    for (double& v : g.values) v *= factor;
    return g;
  }
};

// The tolerance is relative to the largest expected magnitude, not to each value: a maximum of 5
// at 1e-4 allows 5e-4 everywhere. The floor of 1e-6 keeps it above zero for an all-zero field. A
// failed ASSERT leaves only this helper, so the caller goes on to its next comparison.
void ExpectClose(const Field& actual, const Field& expected, double relative, const char* what) {
  ASSERT_EQ(actual.values.size(), expected.values.size()) << what;
  double tolerance = relative * std::max(MaxAbs(expected), 1e-6);
  for (size_t i = 0; i < expected.values.size(); i++)
    ASSERT_NEAR(actual.values[i], expected.values[i], tolerance) << what << " value " << i;
}

class LevelChainPasses : public ::testing::TestWithParam<ChainCase> {};

// The chain computes in float and the reference in double, so they agree to a tolerance and not to
// the bit.
TEST_P(LevelChainPasses, InMemoryFloatChainMatchesWholeArrayVCycle) {
  ChainRun<float> run(GetParam(), false);
  ExpectClose(run.coarseRhs, run.referenceCoarseRhs, 1e-4, "coarse right-hand side");
  ExpectClose(run.coarseRelaxed, run.referenceCoarseRelaxed, 1e-4, "coarsest relaxed solution");
  ExpectClose(run.output, run.referenceOutput, 1e-4, "finest output");
}

// Both runs do the same arithmetic and differ only in where rows are kept, so equality is exact.
TEST_P(LevelChainPasses, ScratchFileFloatChainEqualsInMemoryChain) {
  ChainRun<float> memory(GetParam(), false), scratch(GetParam(), true);
  EXPECT_EQ(scratch.coarseRhs.values, memory.coarseRhs.values);
  EXPECT_EQ(scratch.coarseRelaxed.values, memory.coarseRelaxed.values);
  EXPECT_EQ(scratch.output.values, memory.output.values);
}

// A hook that holds each level to the exchange's order: a Post after the step's sweeps, then a
// Complete of the same level, before that level posts again.
class OrderCheckingExchange : public LevelHaloExchange {
 public:
  void Post(StreamingSolver<float, 1, 2, 3>& level) override {
    if (!level.HasWindows()) return;
    // A level seen for the first time gets state 0, nothing pending, so its first Post is valid
    // and a Complete before any Post counts as a failure.
    int& state = pending[&level];
    if (state != 0) failures++;
    state = 1;
    posts++;
  }
  void Complete(StreamingSolver<float, 1, 2, 3>& level) override {
    if (!level.HasWindows()) return;
    int& state = pending[&level];
    if (state != 1) failures++;
    state = 0;
  }
  int posts = 0, failures = 0;
  // Keyed by address alone: the levels are gone once the ChainRun is constructed, so the keys may
  // be compared but not dereferenced.
  std::map<const void*, int> pending;
};

// A band's steps run in phases around the halo exchange (sweeps; residual, finished rows and
// reading ahead while it travels; the window rows cleared once it has completed): on a chain of
// whole rows they give the bits of the one-batch steps, on one solver thread and on four, and
// every posted exchange is completed.
TEST(LevelChain, StepsInTheExchangePhasesGiveTheBitsOfOneBatch) {
  const ChainCase cases[] = {{"three levels", 32, 24, 3, 2}, {"wide, parallel stages", 512, 40, 3, 3}};
  for (const ChainCase& c : cases)
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      // The thread count is shared by the whole process, hence the return to 1 after each round;
      // the checks below are EXPECTs, which do not skip that reset.
      SetSolverThreads(threads);
      for (bool outOfCore : {false, true}) {
        OrderCheckingExchange exchange;
        ChainRun<float> plain(c, outOfCore), phased(c, outOfCore, &exchange);
        EXPECT_EQ(phased.coarseRhs.values, plain.coarseRhs.values);
        EXPECT_EQ(phased.coarseRelaxed.values, plain.coarseRelaxed.values);
        EXPECT_EQ(phased.output.values, plain.output.values);
        // Guards against a hook that is hardly called, which would pass the other checks
        // trivially: for 32 x 24 more than 48 posts are required over the two passes.
        EXPECT_GT(exchange.posts, 2 * c.height);
        EXPECT_EQ(exchange.failures, 0);
        for (const auto& level : exchange.pending) EXPECT_EQ(level.second, 0);
      }
      SetSolverThreads(1);
    }
}

// Half storage rounds the stored rows to 11 significant bits; nothing else changes.
TEST_P(LevelChainPasses, HalfChainMatchesUpToStoredRowRounding) {
  ChainRun<half> run(GetParam(), true);
  ExpectClose(run.coarseRhs, run.referenceCoarseRhs, 1e-4, "coarse right-hand side");
  ExpectClose(run.coarseRelaxed, run.referenceCoarseRelaxed, 1e-4, "coarsest relaxed solution");
  // Rounding to 11 significant bits is a relative error of up to about 2^-11, or 4.9e-4, per
  // stored value, and the output builds on such rows; hence a wider bound than for the two results
  // of the first pass.
  ExpectClose(run.output, run.referenceOutput, 4e-3, "finest output");
}

INSTANTIATE_TEST_SUITE_P(Chains, LevelChainPasses, ::testing::ValuesIn(kChainCases),
                         [](const ::testing::TestParamInfo<ChainCase>& info) {
                           // Test names may hold only letters, digits and underscores, and must
                           // stay distinct after the replacement: "two levels, one sweep" becomes
                           // "two_levels__one_sweep".
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST(LevelChain, BuildHalvesWhileBothSidesAreEven) {
  using Level = MultiGridStreamingSolver<float, 1, 2, 3, float>;
  std::vector<Level> levels(3);
  levels[2].coarser = &levels[1];
  levels[1].coarser = &levels[0];
  Level::BuildChain(&levels[2], 64, 40, false);
  // Coarsest first, as in `levels`: 64 x 40 halves to 32 x 20 and then to 16 x 10.
  const int widths[] = {16, 32, 64}, heights[] = {10, 20, 40};
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(levels[k].Width(), widths[k]);
    EXPECT_EQ(levels[k].Height(), heights[k]);
    ASSERT_TRUE(levels[k].HasStores());
    // A stored row holds all three channels as floats, 16 * 12 = 192 bytes on the coarsest level,
    // so a store has one row per grid row and not three.
    EXPECT_EQ(levels[k].RhsStore().rowSize(), widths[k] * 12);
    EXPECT_EQ(levels[k].SolutionStore().rows(), heights[k]);
    // Galerkin coarsening keeps the interior centre of the two-dimensional stencil.
    EXPECT_NEAR(levels[k].Scale(), levels[2].Scale(), 1e-6);
  }
}

TEST(LevelChain, LevelWithoutInputEndsTheProcess) {
  using Level = MultiGridStreamingSolver<float, 1, 2, 3, float>;
  Level level;
  Level::BuildChain(&level, 8, 8, false);
  level.SetComputeResidual(true);
  level.SetUp();
  level.InitRestriction(1);
  // The statement runs in a child process, so its exit does not end the test program; exit code 1
  // and the message on stderr are both required.
  EXPECT_EXIT(level.FinishRestriction(), ::testing::ExitedWithCode(1), "Badness: no input stream");
}

}  // namespace
