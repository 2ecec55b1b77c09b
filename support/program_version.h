// The version both programs report with --version: the project's version from the build.
#pragma once

// "1.0.0": the version the build was configured with.
const char* ProgramVersion();

// Prints "<program> <version>\n" to standard output.
void PrintProgramVersion(const char* program);
