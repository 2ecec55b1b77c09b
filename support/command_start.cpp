// The start every program's run shares: --help, --version, the first mistake on the command line, the missing options and the scratch directory.
#include "support/command_start.h"

#include <cstdio>
#include <cstdlib>

#include "support/fatal_error.h"
#include "support/program_version.h"
#include "support/writable_directory.h"

// Turns a parsed command line into an exit status or a go-ahead, and separately sets up TMP for
// the run. The outcome is tested in order of precedence: help, version, mistake, missing options,
// so a mistake hides any missing options.
int CommandStartStatus(const cmdLineOutcome& outcome, const char* program, const std::string& missing,
                       const std::function<void()>& printUsage) {
  if (outcome.help) {
    printUsage();
    return 0;
  }
  if (outcome.version) {
    PrintProgramVersion(program);
    return 0;
  }
  if (!outcome.problem.empty()) {
    fprintf(stderr, "%s\n", outcome.problem.c_str());
    return 1;
  }
  if (!missing.empty()) {
    fprintf(stderr, "Missing required option%s %s\n", missing.find(',') == std::string::npos ? "" : "s",
            missing.c_str());
    fflush(stderr);
    printUsage();
    return 1;
  }
  return -1;
}

bool UseScratchDirectory(const cmdLineString& temp) {
  if (!temp.set) {
    // Removes a TMP inherited from the environment, which would otherwise stay in force without
    // the option.
    unsetenv("TMP");
    return true;
  }
  int errorCode = 0;
  if (!IsWritableDirectory(temp.value, errorCode)) {
    fprintf(stderr, "--%s %s is not a writable directory\n", temp.name.c_str(), temp.value.c_str());
    PrintSystemError(errorCode);
    return false;
  }
  // Reached only after the directory check, so a refused path leaves TMP unchanged.
  setenv("TMP", temp.value.c_str(), 1);
  return true;
}
