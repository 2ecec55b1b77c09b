// Both programs' --progress on a terminal: run on a pseudo-terminal, the progress is one line redrawn in place.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/program_runner.h"
#include "e2e/text_match.h"
#include "patchmeld/raw_fixture.h"

namespace {

// Runs `program` in `directory` with a pseudo-terminal as its standard output and error; returns
// what the terminal showed and sets `status` to the exit status.
std::string RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& directory, int& status) {
  int controller = -1;
  pid_t child = forkpty(&controller, nullptr, nullptr, nullptr);
  if (child < 0) return "forkpty failed";
  if (child == 0) {
    if (chdir(directory.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  std::string shown;
  char buffer[4096];
  // The terminal side closes when the program ends: reading then fails with EIO.
  for (ssize_t got; (got = read(controller, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(got));
  close(controller);
  int raw = 0;
  waitpid(child, &raw, 0);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return shown;
}

class TerminalProgress : public ScratchDirectoryTest {};

TEST_F(TerminalProgress, OneLineRedrawnInPlaceThenTheResults) {
  WriteRawImage<float>(Path("photo.float"), 64, 300, [](int x, int y, int c) { return x + y + c; });
  WriteRawImage<int>(Path("labels.int"), 64, 300, [](int, int, int) { return 0; });
  WriteTextFile(Path("list.txt"), "photo.float\n");
  int status = -1;
  std::string shown = RunOnTerminal(PATCHMELD_PATH,
                                    {"--in", "list.txt", "--labels", "labels.int", "--outX", "x.float", "--outY",
                                     "y.float", "--progress"},
                                    dir, status);
  ASSERT_EQ(status, 0) << shown;
  // The terminal turns each line feed into a carriage return and a line feed.
  EXPECT_TRUE(ContainsPattern(shown, "^(\rCompositing +[0-9]+\\.[0-9]%  [0-9:]+ elapsed  [-:0-9]+ left *)+"
                                     "\rCompositing  100\\.0%  [0-9:]+ elapsed *\r\n"
                                     "Input Size: 64 x 300\r\nAverage: [0-9. ]+\r\n$"))
      << shown;

  status = -1;
  shown = RunOnTerminal(RELUMINE_PATH,
                        {"--inX", "x.float", "--inY", "y.float", "--out", "out.float", "--width", "64", "--height",
                         "300", "--progress"},
                        dir, status);
  ASSERT_EQ(status, 0) << shown;
  EXPECT_TRUE(ContainsPattern(shown, "^(\rRestriction +[0-9]+\\.[0-9]%  [0-9:]+ elapsed  [-:0-9]+ left *)+"
                                     "\rRestriction  100\\.0%  [0-9:]+ elapsed *\r\n"
                                     "(\rProlongation +[0-9]+\\.[0-9]%  [0-9:]+ elapsed  [-:0-9]+ left *)+"
                                     "\rProlongation  100\\.0%  [0-9:]+ elapsed *\r\n"
                                     "Average: "))
      << shown;
}

}  // namespace
