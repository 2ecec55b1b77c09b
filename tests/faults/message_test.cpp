// Every refusal and failure is one line on standard error that names the file it is about; a
// system failure adds the system's reason on a second line after a tab, and warnings that change
// nothing stay quiet.
#include <gtest/gtest.h>

#include <functional>

#include "faults/fault_test_support.h"

namespace {

using faults::RunOptions;
using faults::TempDirectory;

// The small job every case starts from: a photo, its labels and list, and a gradient pair.
struct MessageJob : TempDirectory {
  MessageJob() {
    faults::WriteRawImage<float>(*this / "photo.float", 60, 40, [](int x, int y, int c) { return x + 2 * y + c; });
    faults::WriteRawImage<int16_t>(*this / "labels.int16", 60, 40, [](int, int, int) { return 0; });
    faults::WriteFile(*this / "list.txt", *this / "photo.float");
    faults::WriteGradientPair(*this / "gx.float", *this / "gy.float", 300, 200);
  }
  std::vector<std::string> Relumine(const std::string& out, std::vector<std::string> extra = {}) const {
    std::vector<std::string> arguments = {"--inX",   *this / "gx.float", "--inY",    *this / "gy.float", "--out", out,
                                          "--width", "300",              "--height", "200"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }
  std::vector<std::string> Patchmeld(const std::string& list) const {
    return {"--in", list, "--labels", *this / "labels.int16", "--outX", *this / "ox.float", "--outY",
            *this / "oy.float"};
  }
};

struct Invocation {
  std::string program;
  std::vector<std::string> arguments;
  RunOptions options;
  std::string named;       // the file the message must name
  std::string systemText;  // the system's reason on the line after, or "" for a one-line message
  std::string skip;        // why the case cannot run here, or ""
};

struct MessageCase {
  const char* name;
  std::function<Invocation(MessageJob&)> prepare;
};

class FailureMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(FailureMessage, IsOneLineNamingTheFile) {
  MessageJob job;
  Invocation run = GetParam().prepare(job);
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  faults::RunResult result = faults::RunProgram(run.program, run.arguments, run.options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1) << result.err;
  std::string first = result.err.substr(0, result.err.find('\n'));
  EXPECT_NE(first.find(run.named), std::string::npos) << "names " << run.named << ": " << result.err;
  if (run.systemText.empty()) {
    EXPECT_EQ(result.err, first + "\n") << "one line";
  } else {
    EXPECT_EQ(result.err, first + "\n\t" + run.systemText + "\n") << "one line and the system's reason";
  }
}

Invocation CutHDPhotoInList(MessageJob& job) {
  // An HD Photo made by relumine, cut in half: listed among other photos, it is the one named.
  std::string photo = job / "cut.wdp";
  faults::RunResult made = faults::RunProgram(RELUMINE_PATH, job.Relumine(photo));
  if (made.status != 0) return {"", {}, {}, "", "", "relumine could not write an HD Photo: " + made.err};
  truncate(photo.c_str(), static_cast<off_t>(faults::ReadFile(photo).size() / 2));
  faults::WriteFile(job / "list.txt", job / "photo.float\n" + photo + "\n" + job / "photo.float\n");
  return {PATCHMELD_PATH, job.Patchmeld(job / "list.txt"), {}, photo, "", ""};
}

Invocation DamagedJPEGInList(MessageJob& job) {
  std::string photo = job / "damaged.jpg";
  faults::WriteFile(photo, std::string("\xff\xd8\xff\xe0", 4) + std::string(200, 'x'));
  faults::WriteFile(job / "list.txt", job / "photo.float\n" + photo + "\n");
  return {PATCHMELD_PATH, job.Patchmeld(job / "list.txt"), {}, photo, "", ""};
}

Invocation DamagedPNGLabels(MessageJob& job) {
  std::string labels = job / "labels.png";
  faults::WriteFile(labels, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0'));
  std::vector<std::string> arguments = job.Patchmeld(job / "list.txt");
  arguments[3] = labels;
  return {PATCHMELD_PATH, arguments, {}, labels, "", ""};
}

Invocation ReadOnlyScratchDirectory(MessageJob& job) {
  std::string scratch = job.Directory("scratch");
  if (!job.MakeReadOnly("scratch")) return {"", {}, {}, "", "", "cannot make a read-only directory here"};
  return {RELUMINE_PATH, job.Relumine(job / "out.png", {"--inCoreRes", "64", "--temp", scratch}), {}, scratch,
          "Read-only file system", ""};
}

Invocation ScratchOnFullDisk(MessageJob& job) {
  // Refused before the solve, naming the directory.
  if (!job.MountSmallFileSystem("full", 256 << 10)) return {"", {}, {}, "", "", "cannot mount a tmpfs here (needs root)"};
  std::string scratch = job / "full";
  return {RELUMINE_PATH, job.Relumine(job / "out.png", {"--inCoreRes", "64", "--temp", scratch}), {}, scratch, "", ""};
}

Invocation ScratchBeyondFileSizeLimit(MessageJob& job) {
  // A scratch file that cannot grow: the failed write names the scratch directory.
  std::string scratch = job.Directory("scratch");
  RunOptions options;
  options.fileSizeLimit = 64 << 10;
  return {RELUMINE_PATH, job.Relumine(job / "out.png", {"--inCoreRes", "64", "--temp", scratch}), options,
          "Failed to write file: scratch file in " + scratch, "File too large", ""};
}

Invocation PNGOnFullDisk(MessageJob& job) {
  if (!job.MountSmallFileSystem("full", 4 << 10)) return {"", {}, {}, "", "", "cannot mount a tmpfs here (needs root)"};
  std::string out = job / "full/out.png";
  return {RELUMINE_PATH, job.Relumine(out), {}, out, "No space left on device", ""};
}

Invocation GradientsOnFullDisk(MessageJob& job) {
  if (!job.MountSmallFileSystem("full", 16 << 10)) return {"", {}, {}, "", "", "cannot mount a tmpfs here (needs root)"};
  std::vector<std::string> arguments = job.Patchmeld(job / "list.txt");
  arguments[5] = job / "full/ox.float";
  return {PATCHMELD_PATH, arguments, {}, job / "full/ox.float", "No space left on device", ""};
}

Invocation OutputBeyondFileSizeLimit(MessageJob& job) {
  // The limit is the shell's ulimit -f: the program itself turns SIGXFSZ into a failed write.
  RunOptions options;
  options.fileSizeLimit = 16 << 10;
  std::string out = job / "out.float";
  return {RELUMINE_PATH, job.Relumine(out), options, out, "File too large", ""};
}

Invocation InCoreOnlyOutputOutOfCore(MessageJob& job) {
  std::string out = job / "out.int";
  return {RELUMINE_PATH, job.Relumine(out, {"--inCoreRes", "64", "--temp", job.path()}), {}, out, "", ""};
}

Invocation ListThatIsADevice(MessageJob& job) {
  return {PATCHMELD_PATH, job.Patchmeld("/dev/zero"), {}, "/dev/zero", "not a regular file", ""};
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureMessage,
                         testing::Values(MessageCase{"CutHDPhotoInList", CutHDPhotoInList},
                                         MessageCase{"DamagedJPEGInList", DamagedJPEGInList},
                                         MessageCase{"DamagedPNGLabels", DamagedPNGLabels},
                                         MessageCase{"ReadOnlyScratchDirectory", ReadOnlyScratchDirectory},
                                         MessageCase{"ScratchOnFullDisk", ScratchOnFullDisk},
                                         MessageCase{"ScratchBeyondFileSizeLimit", ScratchBeyondFileSizeLimit},
                                         MessageCase{"PNGOnFullDisk", PNGOnFullDisk},
                                         MessageCase{"GradientsOnFullDisk", GradientsOnFullDisk},
                                         MessageCase{"OutputBeyondFileSizeLimit", OutputBeyondFileSizeLimit},
                                         MessageCase{"InCoreOnlyOutputOutOfCore", InCoreOnlyOutputOutOfCore},
                                         MessageCase{"ListThatIsADevice", ListThatIsADevice}),
                         [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

// A PNG label image with a damaged ancillary chunk (a text chunk whose CRC is wrong) reads as
// the image it is: libpng's warning does not reach standard error.
TEST(CodecWarning, StaysQuietWithoutVerbose) {
  MessageJob job;
  std::string clean = job / "clean.png";
  faults::RunResult made = faults::RunProgram(RELUMINE_PATH, job.Relumine(clean));
  ASSERT_EQ(made.status, 0) << made.err;
  std::string bytes = faults::ReadFile(clean);
  // A tEXt chunk after the header chunk (8 + 25 bytes), with a CRC that cannot be right.
  std::string text = std::string("\0\0\0\x05tEXtkey\0x", 13) + std::string("\0\0\0\0", 4);
  bytes.insert(33, text);
  std::string labels = job / "labels.png";
  faults::WriteFile(labels, bytes);
  faults::WriteRawImage<float>(job / "wide.float", 300, 200, [](int x, int y, int c) { return x + y + c; });
  faults::WriteFile(job / "list.txt", job / "wide.float");
  std::vector<std::string> arguments = job.Patchmeld(job / "list.txt");
  arguments[3] = labels;
  // Every label value then names the one photo, which patchmeld would otherwise warn of.
  arguments.insert(arguments.end(), {"--lScale", "256"});
  faults::RunResult result = faults::RunProgram(PATCHMELD_PATH, arguments);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

}  // namespace
