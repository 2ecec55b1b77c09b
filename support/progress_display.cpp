// The progress of a long loop on standard error: one line redrawn in place on a terminal, a line per 5% elsewhere.
#include "support/progress_display.h"

#include <unistd.h>

#include <cmath>

#include "support/timing.h"
#include "support/verbosity.h"

namespace {

// Turns step counts into a progress line. Update drops the calls that would show nothing new, and
// Show formats and writes the others. The constructor asks once whether the stream is a terminal,
// and that choice sets both the throttle in Update and the layout in Show. Finish writes the
// closing line, after which further calls do nothing.
constexpr double kRedrawSeconds = 0.1;
constexpr int64_t kStepsOfFivePercent = 20;

}  // namespace

// Rounds to whole seconds before splitting them, so 59.6 gives "1:00" and not "0:60"; zero,
// negative and NaN input give "0:00".
std::string FormatDuration(double seconds) {
  long long whole = seconds > 0 ? static_cast<long long>(std::llround(seconds)) : 0;
  char text[64];
  if (whole >= 3600)
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  else
    snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

ProgressDisplay::ProgressDisplay(const char* label, int64_t total) : ProgressDisplay(label, total, progressReport) {}

ProgressDisplay::ProgressDisplay(const char* label, int64_t total, bool shown)
    : ProgressDisplay(label, total, stderr, GetTime) {
  enabled = shown;
}

ProgressDisplay::ProgressDisplay(const char* label, int64_t total, FILE* stream, Clock clock)
    : label(label), total(total), stream(stream), clock(clock), enabled(true) {
  inPlace = isatty(fileno(stream)) != 0;
  start = clock();
}

void ProgressDisplay::Update(int64_t done) {
  if (!enabled || finished) return;
  if (done < 0) done = 0;
  if (total <= 0 || done > total) done = total;
  if (inPlace) {
    // Integer division: 421 of 1000 steps gives 421, shown as 42.1%. An empty loop counts as
    // complete.
    int64_t tenths = total > 0 ? 1000 * done / total : 1000;
    if (tenths == lastTenths) return;
    double now = clock();
    // lastTenths is still the old value here, so a later call can draw the change skipped now.
    if (lastDrawn >= 0 && now - lastDrawn < kRedrawSeconds) return;
    lastTenths = tenths;
    lastDrawn = now;
    Show(done, false);
  } else {
    // 7 of 100 steps gives 20 * 7 / 100 = 1. Step 0 is not written, since lastStep starts at 0.
    int64_t step = total > 0 ? kStepsOfFivePercent * done / total : kStepsOfFivePercent;
    // The last step is written by Finish, with the whole time.
    if (step <= lastStep || step >= kStepsOfFivePercent) return;
    lastStep = step;
    Show(done, false);
  }
}

void ProgressDisplay::Finish() {
  if (!enabled || finished) return;
  Show(total, true);
  finished = true;
}

void ProgressDisplay::Show(int64_t done, bool final) {
  const double elapsed = clock() - start;
  const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
  char percent[32];
  if (inPlace) snprintf(percent, sizeof percent, "%5.1f%%", 100.0 * fraction);
  else snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(std::lround(100.0 * fraction)));
  std::string line = label + "  " + percent + "  " + FormatDuration(elapsed) + " elapsed";
  if (!final) {
    // Assumes a steady pace: 30 s for the first 25% leaves 30 * 0.75 / 0.25 = 90 s. With nothing
    // done the division would be by zero.
    if (done > 0) line += "  " + FormatDuration(elapsed * (1.0 - fraction) / fraction) + " left";
    else line += "  --:-- left";
  }
  if (inPlace) {
    // Blanks rub out the end of a longer line drawn before.
    std::string shown = line;
    if (shown.size() < lastLength) shown.append(lastLength - shown.size(), ' ');
    // The length without the blanks, or the padding would be carried into each later line.
    lastLength = line.size();
    fprintf(stream, "\r%s%s", shown.c_str(), final ? "\n" : "");
  } else {
    fprintf(stream, "%s\n", line.c_str());
  }
  fflush(stream);
}
