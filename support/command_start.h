// The start every program's run shares: --help, --version, the first mistake on the command line, the missing options and the scratch directory.
#pragma once

#include <functional>
#include <string>

#include "support/cmd_line.h"

// What the parsed command line says before any work: -1 when the run goes on; otherwise the
// status to exit with, after the usage (--help: status 0), "<program> <version>" (--version:
// status 0), the first mistake (status 1) or "Missing required option(s) <missing>" followed by
// the usage (status 1) has been printed. `missing` names the required options not given, as
// MissingOptions writes them; empty when all are.
int CommandStartStatus(const cmdLineOutcome& outcome, const char* program, const std::string& missing,
                       const std::function<void()>& printUsage);

// Points the scratch files at `--temp` (TMP in the environment) when it is set, at the current
// directory otherwise. A --temp that is not a writable directory prints one line naming it and
// the system's reason, and returns false.
bool UseScratchDirectory(const cmdLineString& temp);
