// The progress of a long loop on standard error: one line redrawn in place on a terminal, a line per 5% elsewhere.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Shows how much of `total` steps is done, with the time elapsed and an estimate of the time left,
// while `progressReport` (support/verbosity.h) is set. On a terminal a single line is redrawn
// ("Restriction  42.0%  0:12 elapsed  0:16 left"), at most ten times a second; on a file or a
// pipe a line is written each time another 5% is done, so a log holds at most twenty lines a loop.
// Standard error keeps it apart from the results, which go to standard output.
class ProgressDisplay {
 public:
  using Clock = double (*)();

  ProgressDisplay(const char* label, int64_t total);
  // Shown when `shown` is set, whatever `progressReport` says.
  ProgressDisplay(const char* label, int64_t total, bool shown);
  // For tests: another stream and clock, and shown whatever `progressReport` says.
  ProgressDisplay(const char* label, int64_t total, FILE* stream, Clock clock);
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // `done` steps of `total` are complete (values beyond the range are clamped).
  void Update(int64_t done);
  // Shows the loop complete with its whole time and ends the line. Called once, at the end.
  void Finish();

 private:
  void Show(int64_t done, bool final);

  std::string label;
  int64_t total;
  FILE* stream;
  Clock clock;
  bool enabled;
  bool inPlace;
  double start;
  double lastDrawn = -1;
  int64_t lastTenths = -1;   // in place: the tenth of a percent last drawn
  int64_t lastStep = 0;      // elsewhere: the 5% steps already written
  size_t lastLength = 0;
  bool finished = false;
};

// "0:07", "12:34" or "1:02:03" for a number of seconds.
std::string FormatDuration(double seconds);
