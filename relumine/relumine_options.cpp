// The option table of relumine and its usage text.
#include "relumine/relumine_options.h"

#include <cstdio>

// Turns the command line into option values, and those into the settings of the output image.
// Parse fills the members through a table of pointers, and the other methods only read them.
// RelumineMain calls Parse first, then asks for missing options, and CheckOutputChoices must have
// passed before outputImage is used, since that parses the depth again without looking at the
// result.
cmdLineOutcome RelumineOptions::Parse(int argc, char** argv) {
  // The entries point at this object's own members, so an option must be listed here for the
  // parser to be handed it.
  cmdLineReadable* table[] = {&degree,  &inX,      &inY,     &out,      &verbose, &iters,       &minMGRes,
                              &width,   &height,   &inCoreRes, &fullOOC, &quality, &noPad,       &temp,
                              &progress, &threads, &average, &depth,    &compression, &bigFile, &wrap};
  // The count follows the table: 21 pointers give 21, with no number to keep in step.
  return cmdLineParseChecked(argc, argv, static_cast<int>(sizeof table / sizeof table[0]), table);
}

std::string RelumineOptions::MissingRequired() const { return MissingOptions({&inX, &inY, &out, &width, &height}); }

void RelumineOptions::PrintUsage(const char* programPath) const {
  printf("Usage %s:\n", programPath);
  printf("\t--%s <input X gradient>\n", inX.name.c_str());
  printf("\t--%s <input Y gradient>\n", inY.name.c_str());
  printf("\t--%s <output image>\n", out.name.c_str());
  printf("\t--%s <image width>\n", width.name.c_str());
  printf("\t--%s <image height>\n", height.name.c_str());
  printf("\t[--average <average color>]\n");
  // Shows the value held at the time of the call, which is the default 5 only while Parse has not
  // changed it.
  printf("\t[--%s <Gauss-Seidel iteration>=%d]\n", iters.name.c_str(), iters.value);
  printf("\t[--%s <minimum multigrid resolution>=%d]\n", minMGRes.name.c_str(), minMGRes.value);
  printf("\t[--%s <in-core solver resolution>=%d]\n", inCoreRes.name.c_str(), inCoreRes.value);
  printf("\t[--%s <scratch directory for out-of-core data>]\n", temp.name.c_str());
  printf("\t[--%s <output image quality>=%d]\n", quality.name.c_str(), quality.value);
  printf("\t[--%s <output sample depth: 8, 16 or float>=8]\n", depth.name.c_str());
  printf("\t[--%s <output compression: none, lzw or deflate>]\n", compression.name.c_str());
  printf("\t[--%s]\n", bigFile.name.c_str());
  printf("\t[--%s]\n", noPad.name.c_str());
  printf("\t[--%s]\n", wrap.name.c_str());
  printf("\t[--%s]\n", verbose.name.c_str());
  printf("\t[--%s]\n", progress.name.c_str());
  printf("\t[--%s]\n", fullOOC.name.c_str());
  printf("\t[--%s <solver threads>=%d]\n", threads.name.c_str(), threads.value);
}

bool RelumineOptions::CheckOutputChoices() const {
  OutputDepth parsed;
  // An absent --depth passes; the parsed depth is dropped, as only its validity matters here.
  if (depth.set && !ParseOutputDepth(depth.value, parsed)) {
    fprintf(stderr, "Depth must be 8, 16 or float: %s\n", depth.value.c_str());
    return false;
  }
  return true;
}

OutputImageOptions RelumineOptions::outputImage() const {
  OutputImageOptions options;
  options.quality = quality.value;
  if (depth.set) ParseOutputDepth(depth.value, options.depth);
  // Without --compression the field keeps the value OutputImageOptions starts with, as the depth
  // does without --depth.
  if (compression.set) options.compression = compression.value;
  options.bigFile = bigFile.set;
  return options;
}
