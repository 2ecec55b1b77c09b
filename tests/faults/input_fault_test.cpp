// Missing, unreadable, damaged and vanishing inputs of relumine and patchmeld.
#include <gtest/gtest.h>

#include "faults/fault_test_support.h"

namespace {

using faults::RunOptions;
using faults::TempDirectory;

// Runs relumine and patchmeld on a small job built afresh for each test and checks how they cope
// when an input goes bad. In the table-driven cases one input is removed, made unreadable or cut
// short before the start; the program must then exit with status 1, name that file and leave the
// output directory as it was. Placing files with this text at the output paths beforehand makes an
// overwritten or deleted output show up. The last test instead removes both gradient files in the
// middle of a run and expects success.
const std::string kEarlier = "the earlier file at this path";

// The files of a small job of both programs: a photo, its labels and list, and a gradient pair.
struct InputJob : TempDirectory {
  InputJob() {
    faults::WriteRawImage<float>(*this / "photo.float", 60, 40, [](int x, int y, int c) { return x + 2 * y + c; });
    faults::WriteRawImage<int16_t>(*this / "labels.int16", 60, 40, [](int, int, int) { return 0; });
    // The list holds the same path string that the test later builds for the photo, so a message
    // about the photo can be matched word for word.
    faults::WriteFile(*this / "list.txt", *this / "photo.float");
    faults::WriteGradientPair(*this / "gx.float", *this / "gy.float", 300, 200);
    out = Directory("out");
    faults::WriteFile(out + "/image.float", kEarlier);
    faults::WriteFile(out + "/gx.float", kEarlier);
    faults::WriteFile(out + "/gy.float", kEarlier);
    // When the program runs as nobody, it must still be able to enter this directory and create
    // files in the output directory. Otherwise it would fail for a reason other than the damaged
    // input.
    chmod(path().c_str(), 0755);
    chmod(out.c_str(), 0777);
  }
  std::vector<std::string> Relumine(bool outOfCore) const {
    // Scratch files share the directory of the image, so the one leftover check on that directory
    // covers them too. Width and height must match the gradient pair written by the constructor.
    std::vector<std::string> arguments = {"--inX", *this / "gx.float", "--inY", *this / "gy.float", "--out",
                                          out + "/image.float", "--width", "300", "--height", "200",
                                          "--temp", out};
    if (outOfCore) arguments.insert(arguments.end(), {"--inCoreRes", "64"});
    return arguments;
  }
  std::vector<std::string> Patchmeld() const {
    return {"--in", *this / "list.txt", "--labels", *this / "labels.int16", "--outX", out + "/gx.float", "--outY",
            out + "/gy.float"};
  }
  void ExpectOutputsUntouched() const {
    for (const char* name : {"image.float", "gx.float", "gy.float"})
      EXPECT_TRUE(faults::ReadFile(out + "/" + name) == kEarlier) << name << " was changed";
    EXPECT_EQ(faults::Leftovers(out), std::set<std::string>());
  }
  std::string out;
};

enum class Damage { Missing, Unreadable, Truncated };

struct InputCase {
  const char* name;
  bool relumine;           // else patchmeld
  bool outOfCore;          // relumine only
  const char* input;       // the damaged file
  Damage damage;
  const char* message;     // expected on standard error, with the input's path where %s stands
  const char* systemText;  // the system's text that follows, or ""
};

class DamagedInput : public testing::TestWithParam<InputCase> {};

TEST_P(DamagedInput, IsReportedAndNothingIsWritten) {
  const InputCase& job = GetParam();
  InputJob files;
  std::string input = files / job.input;
  RunOptions options;
  switch (job.damage) {
    case Damage::Missing:
      unlink(input.c_str());
      break;
    case Damage::Unreadable:
      // Permission bits stop only an ordinary user, so root runs the program as nobody.
      chmod(input.c_str(), 0);
      if (geteuid() == 0) options.asNobody = true;
      break;
    case Damage::Truncated:
      // Even one float channel of the 60 x 40 photo takes 60 * 40 * 4 = 9600 bytes, so 100 is far
      // too short. The expected text "holds 100" repeats this number; change both together.
      truncate(input.c_str(), 100);
      break;
  }
  std::vector<std::string> arguments = job.relumine ? files.Relumine(job.outOfCore) : files.Patchmeld();
  faults::RunResult result = faults::RunProgram(job.relumine ? RELUMINE_PATH : PATCHMELD_PATH, arguments, options);
  // This has to precede the status check, which would turn the skip into a failure.
  if (result.status == 125) GTEST_SKIP() << "cannot drop to an unprivileged user here";
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1) << result.err;
  char message[4096];
  // The table's text is used as a format, so it may hold one %s and no other conversion. A newline
  // right after %s also checks that the path ends its line.
  snprintf(message, sizeof message, job.message, input.c_str());
  EXPECT_NE(result.err.find(message), std::string::npos) << "expected " << message << "in:\n" << result.err;
  // The search covers the whole error output, so the order of the two texts is not checked.
  EXPECT_NE(result.err.find(job.systemText), std::string::npos) << result.err;
  files.ExpectOutputsUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DamagedInput,
    testing::Values(
        InputCase{"RelumineInCoreMissingX", true, false, "gx.float", Damage::Missing, "Failed to open: %s\n", ""},
        InputCase{"RelumineInCoreUnreadableY", true, false, "gy.float", Damage::Unreadable, "Failed to open: %s\n",
                  ""},
        InputCase{"RelumineInCoreTruncatedX", true, false, "gx.float", Damage::Truncated, "Gradient file %s holds 100",
                  ""},
        InputCase{"RelumineOutOfCoreMissingY", true, true, "gy.float", Damage::Missing,
                  "Failed to open: %s\n", "No such file or directory"},
        InputCase{"RelumineOutOfCoreUnreadableX", true, true, "gx.float", Damage::Unreadable,
                  "Failed to open: %s\n", "Permission denied"},
        InputCase{"PatchmeldMissingList", false, false, "list.txt", Damage::Missing, "Failed to read: %s\n",
                  "No such file or directory"},
        InputCase{"PatchmeldUnreadableList", false, false, "list.txt", Damage::Unreadable, "Failed to read: %s\n",
                  "Permission denied"},
        InputCase{"PatchmeldMissingLabels", false, false, "labels.int16", Damage::Missing, "Failed to open: %s\n",
                  "No such file or directory"},
        InputCase{"PatchmeldUnreadablePhoto", false, false, "photo.float", Damage::Unreadable,
                  "Failed to open: %s\n", "Permission denied"},
        InputCase{"PatchmeldTruncatedPhoto", false, false, "photo.float", Damage::Truncated,
                  "Raw image file is too short for its size 60 x 40: %s\n", ""}),
    [](const testing::TestParamInfo<InputCase>& info) { return info.param.name; });

// A gradient file removed while an out-of-core solve reads it: the open file stays readable, so
// the run completes with the same image as an undisturbed run.
TEST(VanishedInput, RemovedDuringTheSolveStillGivesTheSameImage) {
  InputJob files;
  std::string out = files.out + "/image.float";
  faults::RunResult undisturbed = faults::RunProgram(RELUMINE_PATH, files.Relumine(true));
  ASSERT_EQ(undisturbed.status, 0) << undisturbed.err;
  std::string expected = faults::ReadFile(out);
  // Without this reset, a second run that wrote nothing would leave the first run's image in place
  // and pass the comparison.
  faults::WriteFile(out, kEarlier);

  RunOptions options;
  // Waiting for a scratch file puts the removal inside the solve; removed before they are opened,
  // the gradients would simply be missing inputs.
  options.ready = faults::HoldsScratchFile;
  options.act = [&](pid_t) {
    unlink((files / "gx.float").c_str());
    unlink((files / "gy.float").c_str());
  };
  faults::RunResult result = faults::RunProgram(RELUMINE_PATH, files.Relumine(true), options);
  // A negative time means the removal never took place, so the checks below would prove nothing.
  ASSERT_GE(result.seconds, 0) << "the run ended before its first scratch file was seen";
  EXPECT_FALSE(faults::Exists(files / "gx.float"));
  EXPECT_EQ(result.status, 0) << result.err;
  // The comparison is byte for byte, so it relies on two runs over the same input giving identical
  // files.
  EXPECT_TRUE(faults::ReadFile(out) == expected) << "the image differs from the undisturbed run's";
  EXPECT_EQ(faults::Leftovers(files.out), std::set<std::string>());
}

}  // namespace
