// The progress display: a line per 5% into a file, one line redrawn in place on a pseudo-terminal.
#include "support/progress_display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/verbosity.h"

namespace {

double fakeNow = 0;
double FakeClock() { return fakeNow; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(FormatDuration, MinutesAndSecondsOrHours) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{0, "0:00"}, {-3, "0:00"}, {0.4, "0:00"}, {0.6, "0:01"}, {59.4, "0:59"}, {61, "1:01"},
               {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {360000, "100:00:00"}};
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}

TEST(ProgressDisplay, IntoAFileALinePerFivePercent) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  fakeNow = 100;
  ProgressDisplay progress("Work", 1000, file, FakeClock);
  // A tenth of a second a step: 100 s in all.
  for (int done = 0; done <= 1000; done++) {
    fakeNow = 100 + 0.1 * done;
    progress.Update(done);
  }
  progress.Finish();
  progress.Update(1000);  // after Finish: nothing more
  rewind(file);
  std::string text;
  for (int c; (c = fgetc(file)) != EOF;) text += static_cast<char>(c);
  fclose(file);
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 20u) << text;
  EXPECT_EQ(lines[0], "Work    5%  0:05 elapsed  1:35 left");
  EXPECT_EQ(lines[9], "Work   50%  0:50 elapsed  0:50 left");
  EXPECT_EQ(lines[18], "Work   95%  1:35 elapsed  0:05 left");
  EXPECT_EQ(lines[19], "Work  100%  1:40 elapsed");
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(ProgressDisplay, FewStepsGiveFewLines) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  fakeNow = 0;
  ProgressDisplay progress("Rows", 3, file, FakeClock);
  for (int done = 0; done < 3; done++) progress.Update(done);
  progress.Finish();
  rewind(file);
  std::string text;
  for (int c; (c = fgetc(file)) != EOF;) text += static_cast<char>(c);
  fclose(file);
  EXPECT_EQ(text, "Rows   33%  0:00 elapsed  0:00 left\nRows   67%  0:00 elapsed  0:00 left\nRows  100%  0:00 elapsed\n");
}

TEST(ProgressDisplay, OffUnlessAsked) {
  progressReport = false;
  testing::internal::CaptureStderr();
  {
    ProgressDisplay progress("Quiet", 10);
    for (int done = 0; done <= 10; done++) progress.Update(done);
    progress.Finish();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A pseudo-terminal in raw mode: what the display writes to the terminal side arrives unchanged
// at the other side.
class Terminal {
 public:
  Terminal() {
    if (openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0) return;
    termios settings;
    tcgetattr(terminal, &settings);
    cfmakeraw(&settings);
    tcsetattr(terminal, TCSANOW, &settings);
    fcntl(controller, F_SETFL, fcntl(controller, F_GETFL) | O_NONBLOCK);
    stream = fdopen(terminal, "w");
  }
  ~Terminal() {
    if (stream) fclose(stream);
    if (controller >= 0) close(controller);
  }
  // Everything written so far.
  std::string Drain() {
    char buffer[4096];
    for (ssize_t got; (got = read(controller, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(got));
    return shown;
  }
  FILE* stream = nullptr;

 private:
  int controller = -1, terminal = -1;
  std::string shown;
};

TEST(ProgressDisplay, OnATerminalOneLineRedrawnInPlace) {
  Terminal terminal;
  ASSERT_NE(terminal.stream, nullptr) << "no pseudo-terminal";
  ASSERT_TRUE(isatty(fileno(terminal.stream)));
  fakeNow = 0;
  ProgressDisplay progress("Pass", 400, terminal.stream, FakeClock);
  for (int done = 0; done <= 400; done++) {
    // Quarter seconds apart, except that the fourth step of every ten comes right after the
    // third: a redraw within a tenth of a second of the last one waits.
    fakeNow = done % 10 == 4 ? 0.25 * (done - 1) + 0.05 : 0.25 * done;
    progress.Update(done);
    terminal.Drain();
  }
  progress.Finish();
  std::string shown = terminal.Drain();

  // No line feed until the end: every state begins with a carriage return.
  ASSERT_EQ(shown.find('\n'), shown.size() - 1) << shown.substr(0, 200);
  std::vector<std::string> states;
  std::istringstream stream(shown.substr(0, shown.size() - 1));
  for (std::string state; std::getline(stream, state, '\r');)
    if (!state.empty()) states.push_back(state);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "Pass    0.0%  0:00 elapsed  --:-- left");
  // One character shorter than "--:--": a blank rubs out what is left of it.
  EXPECT_EQ(states[1], "Pass    0.2%  0:00 elapsed  1:40 left ");
  // Step 100 (25%) at 25 s: 75 s to go.
  bool quarter = false;
  for (const std::string& state : states) quarter = quarter || state == "Pass   25.0%  0:25 elapsed  1:15 left";
  EXPECT_TRUE(quarter);
  // Skipped redraws: of every ten steps the fourth came too soon.
  EXPECT_LT(states.size(), 400u);
  EXPECT_GT(states.size(), 300u);
  // The last state rubs out the rest of the longer line before it.
  const std::string last = states.back();
  EXPECT_EQ(last.substr(0, 26), "Pass  100.0%  1:40 elapsed");
  EXPECT_EQ(last.find_first_not_of(' ', 26), std::string::npos) << last;
  EXPECT_EQ(last.size(), states[states.size() - 2].size());
}

}  // namespace
