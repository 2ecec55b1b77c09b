// The version both programs report with --version: the project's version from the build.
#include "support/program_version.h"

#include <cstdio>

#ifndef PROGRAM_VERSION
#error "the build defines PROGRAM_VERSION from the project's version"
#endif

const char* ProgramVersion() { return PROGRAM_VERSION; }

void PrintProgramVersion(const char* program) { printf("%s %s\n", program, ProgramVersion()); }
