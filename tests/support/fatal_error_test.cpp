// The fatal-error exit and the temporary-file-then-rename outputs it cleans up.
#include "support/fatal_error.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/pending_output.h"

namespace {

// Gives each test a directory of its own, so that `FileCount` sees just the files that test and
// its outputs made.
class ScratchDirectory : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/fatal_error_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  // A file that cannot be opened reads as an empty string, so a comparison with expected contents
  // fails instead of stopping the test.
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  int FileCount() {
    int count = 0;
    // The -A flag counts names starting with a dot as well, so a leftover temporary file is
    // noticed even if it is hidden.
    std::string command = "ls -A " + dir + " | wc -l";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe) {
      if (fscanf(pipe, "%d", &count) != 1) count = -1;
      pclose(pipe);
    }
    return count;
  }
  std::string dir;
};

TEST(FatalError, PrintsTheMessageAndExitsWithOne) {
  // FatalError ends the process, so EXPECT_EXIT runs it in a child process and matches the pattern
  // against the child's stderr.
  EXPECT_EXIT(FatalError("Failed to allocate %s\n", "buffer"), testing::ExitedWithCode(1),
              "^Failed to allocate buffer\n$");
}

TEST(FatalError, SystemErrorAddsTheSystemText) {
  // errno is set directly before the call because the second line of the message is the system's
  // text for it; ENOENT gives "No such file or directory".
  EXPECT_EXIT(
      {
        errno = ENOENT;
        FatalSystemError("Failed to create file handle\n");
      },
      testing::ExitedWithCode(1), "Failed to create file handle\n\tNo such file or directory");
}

TEST(FatalError, EndsWhileAnotherThreadIsStillRunning) {
  // The worker never returns and is never joined, so an exit that waited for it would hang. If
  // FatalError returned, destroying the joinable thread would terminate the child by a signal and
  // not with code 1.
  EXPECT_EXIT(
      {
        std::thread worker([] {
          for (;;) std::this_thread::yield();
        });
        FatalError("stop\n");
      },
      testing::ExitedWithCode(1), "stop");
}

TEST_F(ScratchDirectory, CommitMovesTheFileOntoItsPath) {
  std::string path = dir + "/out.bin";
  {
    std::ofstream(path) << "old";
    PendingOutput output(path);
    fputs("new contents", output.stream());
    // Until the commit the output path still shows its earlier contents, because the stream writes
    // to another file.
    EXPECT_EQ(Read(path), "old");
    output.commit();
  }
  EXPECT_EQ(Read(path), "new contents");
  // One file left means that the temporary name is gone after the commit.
  EXPECT_EQ(FileCount(), 1);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // The committed file has the mode of an ordinarily created one: with a mask of 022 this is 0644,
  // although the temporary file starts out as 0600.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

// The disk takes the file's pages while they are still being written, by the stream and by
// positioned writes through the descriptor: what was written arrives whole either way.
TEST_F(ScratchDirectory, BytesWrittenWhileTheDiskTakesThemArriveWhole) {
  std::string path = dir + "/out.bin";
  std::string expected;
  {
    PendingOutput output(path);
    std::string piece(256 * 1024, '\0');
    for (int k = 0; k < 24; k++) {
      // The k * 7 term makes the pieces differ. Without it the pattern would repeat every 256
      // bytes, all 24 pieces would be equal, and pieces written in the wrong order would go
      // unnoticed.
      for (size_t i = 0; i < piece.size(); i++) piece[i] = static_cast<char>((i * 31 + k * 7) & 0xff);
      ASSERT_EQ(fwrite(piece.data(), 1, piece.size(), output.stream()), piece.size());
      expected += piece;
      // Long enough for the write-back to be started between pieces.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Hands over what the stream still buffers, so that everything it was given is in the file
    // before the positioned write.
    ASSERT_EQ(fflush(output.stream()), 0);
    // A positioned write over bytes already handed to the disk.
    const std::string patch = "patched in place";
    // pwrite leaves the file offset alone, so the stream's own position is not disturbed. The
    // patch is 16 bytes long and replaces bytes 1000 to 1015 without changing the file's length.
    ASSERT_EQ(pwrite(output.descriptor(), patch.data(), patch.size(), 1000), static_cast<ssize_t>(patch.size()));
    expected.replace(1000, patch.size(), patch);
    output.commit();
  }
  EXPECT_EQ(Read(path), expected);
  EXPECT_EQ(FileCount(), 1);
}

TEST_F(ScratchDirectory, AbandonedOutputLeavesTheEarlierFile) {
  std::string path = dir + "/out.bin";
  std::ofstream(path) << "old";
  {
    // The block ends without a commit, so the destructor has to discard the temporary file and
    // leave the output path alone.
    PendingOutput output(path);
    fputs("half written", output.stream());
  }
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(FileCount(), 1);
}

TEST_F(ScratchDirectory, FatalErrorRemovesUnfinishedOutputs) {
  std::string path = dir + "/out.bin";
  std::ofstream(path) << "old";
  // Ending the process does not run the destructors of local objects, so here the cleanup must
  // come from the fatal exit itself. The checks below run in the parent, on what the child left in
  // the directory.
  EXPECT_EXIT(
      {
        PendingOutput output(path);
        fputs("half written", output.stream());
        fflush(output.stream());
        FatalError("Failed to write file\n");
      },
      testing::ExitedWithCode(1), "Failed to write file");
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(FileCount(), 1);
}

// Another user of a shared directory replaces the temporary file just before it is moved (made
// deterministic with the commit hook): the output is refused, the file the replacement points at
// keeps its mode, and nothing of the replacement ends up at the output path.
enum class Replacement { SymbolicLink, OtherFile, HardLinkElsewhere };

struct RaceCase {
  const char* name;
  Replacement replacement;
};

// The hook is handed just the temporary path, so the other file and the kind of replacement reach
// it through these globals. They must be set before the child starts.
std::string raceVictim;
Replacement raceReplacement;

void ReplaceTemporaryFile(const std::string& temporaryPath) {
  // The name has to be free first: symlink and link both fail when it already exists.
  unlink(temporaryPath.c_str());
  switch (raceReplacement) {
    case Replacement::SymbolicLink:
      // A failed setup ends the child with a signal, which cannot be mistaken for the expected
      // exit code 1.
      if (symlink(raceVictim.c_str(), temporaryPath.c_str()) != 0) abort();
      break;
    case Replacement::OtherFile:
      std::ofstream(temporaryPath) << "planted";
      break;
    case Replacement::HardLinkElsewhere:
      // A hard link is a regular file like the original, so checking for symbolic links alone
      // would not tell them apart.
      if (link(raceVictim.c_str(), temporaryPath.c_str()) != 0) abort();
      break;
  }
}

class CommitRace : public ScratchDirectory, public testing::WithParamInterface<RaceCase> {};

TEST_P(CommitRace, ReplacedTemporaryFileIsRefused) {
  std::string path = dir + "/r.png";
  raceVictim = dir + "/private";
  raceReplacement = GetParam().replacement;
  std::ofstream(raceVictim) << "secret";
  // A mode unlike that of a committed file, so that a mode change landing on this file would show
  // in the check below.
  ASSERT_EQ(chmod(raceVictim.c_str(), 0600), 0);
  std::ofstream(path) << "old";
  // The hook is set inside the child, so the parent's is untouched. A commit that went through
  // would reach exit(0) and fail the expectation of code 1.
  EXPECT_EXIT(
      {
        PendingOutput::SetCommitHook(ReplaceTemporaryFile);
        PendingOutput output(path);
        fputs("result", output.stream());
        output.commit();
        PendingOutput::SetCommitHook(nullptr);
        exit(0);
      },
      testing::ExitedWithCode(1), "^Failed to write file: .*/r.png \\(its temporary file .* was replaced by another file\\)\n$");
  struct stat info;
  // lstat looks at the path itself; stat would follow a link and report a regular file even if the
  // output had become one.
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode)) << "the output path never becomes a link";
  EXPECT_EQ(Read(path), "old");
  ASSERT_EQ(stat(raceVictim.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the private file keeps its mode";
  EXPECT_EQ(Read(raceVictim), "secret");
}

// The last argument builds each test's name from `name`, which must therefore be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Replacements, CommitRace,
                         testing::Values(RaceCase{"SymbolicLink", Replacement::SymbolicLink},
                                         RaceCase{"OtherFile", Replacement::OtherFile},
                                         RaceCase{"HardLinkToAnotherFile", Replacement::HardLinkElsewhere}),
                         [](const testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

TEST_F(ScratchDirectory, TemporaryFileIsPrivateUntilCommitted) {
  std::string path = dir + "/out.bin";
  PendingOutput output(path);
  struct stat info;
  ASSERT_EQ(lstat(output.temporaryPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A link planted at a guessed temporary name is never opened: each output picks a fresh name.
  PendingOutput second(path);
  // Both outputs are open at once for the same path, so the temporary name cannot depend on the
  // path alone.
  EXPECT_NE(second.temporaryPath(), output.temporaryPath());
}

TEST_F(ScratchDirectory, UnwritableDirectoryIsFatal) {
  std::string path = dir + "/missing/out.bin";
  // The constructor alone must fail, before anything is written, and the message names the
  // requested path, not a temporary one.
  EXPECT_EXIT(PendingOutput output(path), testing::ExitedWithCode(1),
              "Failed to open: .*/missing/out.bin\n\tNo such file or directory");
}

}  // namespace
