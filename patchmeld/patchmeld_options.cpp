// The option table of patchmeld and its usage text.
#include "patchmeld/patchmeld_options.h"

#include <cstdio>

cmdLineOutcome PatchmeldOptions::Parse(int argc, char** argv) {
  // The table points at the members themselves, so parsing fills this object. A new option must be
  // listed here to be recognized, and separately in PrintUsage to be shown.
  cmdLineReadable* table[] = {&in, &outX, &outY, &labels, &positions, &lScale, &noPad, &hFill, &progress, &wrap};
  return cmdLineParseChecked(argc, argv, static_cast<int>(sizeof table / sizeof table[0]), table);
}

void PatchmeldOptions::PrintUsage(const char* programPath) const {
  printf("Usage %s:\n", programPath);
  printf("\t--%s <input image list>\n", in.name.c_str());
  printf("\t--%s <output X gradient>\n", outX.name.c_str());
  printf("\t--%s <output Y gradient>\n", outY.name.c_str());
  printf("\t--%s <label image>\n", labels.name.c_str());
  printf("\t[--%s <position list>]\n", positions.name.c_str());
  // Prints the value held at the time of the call: 1 unless parsing has already changed it.
  printf("\t[--%s <label index scale>=%d]\n", lScale.name.c_str(), lScale.value);
  printf("\t[--%s]\n", hFill.name.c_str());
  printf("\t[--%s]\n", noPad.name.c_str());
  printf("\t[--%s]\n", wrap.name.c_str());
  printf("\t[--%s]\n", progress.name.c_str());
}
