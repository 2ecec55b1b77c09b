// The option table of layermeld and its usage text.
#include "layermeld/layermeld_options.h"

#include <cstdio>

// Turns the command line into option values and a list of layers, and prints the usage text,
// mostly from the names and values of the same members. Parsing works on its own copy of the
// words, so the short form of the output option can be rewritten while the caller's strings stay
// as they were. The shared parser then gets pointers into that copy.
cmdLineOutcome LayermeldOptions::Parse(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  std::vector<char*> arguments;
  // No word is added once this loop runs, so the collected pointers hold until the function
  // returns.
  for (std::string& word : words) {
    if (word == "-o") word = "--out";
    // Taken after the replacement, since assigning a longer text can move the characters.
    arguments.push_back(&word[0]);
  }
  cmdLineReadable* table[] = {&out,   &positions, &saveSeams, &loadSeams, &depth,   &compression, &bigtiff,
                              &canvas, &offset,   &iters,     &minMGRes,  &inCoreRes, &temp,      &fullOOC,
                              &threads, &verbose, &progress,  &quality,   &average, &wrap};
  return cmdLineParseChecked(static_cast<int>(arguments.size()), arguments.data(),
                             static_cast<int>(sizeof table / sizeof table[0]), table, &layers);
}

void LayermeldOptions::PrintUsage(const char* programPath) const {
  printf("Usage %s -o <output image> [options] <layer> [<layer> ...]:\n", programPath);
  printf("\t-o, --%s <output image>\n", out.name.c_str());
  printf("\t[--%s <position list: one \"x y\" line per layer>]\n", positions.name.c_str());
  printf("\t[--%s <label image to write>]\n", saveSeams.name.c_str());
  printf("\t[--%s <label image to blend by>]\n", loadSeams.name.c_str());
  printf("\t[--%s 8|16|float]\n", depth.name.c_str());
  printf("\t[--%s none|lzw|deflate]\n", compression.name.c_str());
  printf("\t[--%s]\n", bigtiff.name.c_str());
  printf("\t[--%s <width>x<height>]\n", canvas.name.c_str());
  printf("\t[--%s <x>,<y>]\n", offset.name.c_str());
  printf("\t[--%s]\n", wrap.name.c_str());
  printf("\t[--average <average color>]\n");
  // Shows what the member holds at the call: 5 if nothing has changed it.
  printf("\t[--%s <Gauss-Seidel iteration>=%d]\n", iters.name.c_str(), iters.value);
  printf("\t[--%s <minimum multigrid resolution>=%d]\n", minMGRes.name.c_str(), minMGRes.value);
  printf("\t[--%s <in-core solver resolution>=%d]\n", inCoreRes.name.c_str(), inCoreRes.value);
  printf("\t[--%s <scratch directory for out-of-core data>]\n", temp.name.c_str());
  printf("\t[--%s <output image quality>=%d]\n", quality.name.c_str(), quality.value);
  printf("\t[--%s]\n", verbose.name.c_str());
  printf("\t[--%s]\n", progress.name.c_str());
  printf("\t[--%s]\n", fullOOC.name.c_str());
  // The default follows the processors this process may use, so it differs between machines.
  printf("\t[--%s <solver threads>=%d]\n", threads.name.c_str(), threads.value);
}
