// Command-line option objects of the form --name value, and the parser that fills them.
#include "support/cmd_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

cmdLineReadable::cmdLineReadable(const char* optionName) : name(optionName) {}

cmdLineReadable::~cmdLineReadable() = default;

int cmdLineReadable::read(char**, int) {
  set = true;
  return 0;
}

cmdLineInt::cmdLineInt(const char* optionName) : cmdLineReadable(optionName) {}

cmdLineInt::cmdLineInt(const char* optionName, int defaultValue)
    : cmdLineReadable(optionName), value(defaultValue) {}

int cmdLineInt::read(char** arguments, int count) {
  if (count <= 0) return 0;
  value = atoi(arguments[0]);
  set = true;
  return 1;
}

cmdLineString::cmdLineString(const char* optionName) : cmdLineReadable(optionName) {}

int cmdLineString::read(char** arguments, int count) {
  if (count <= 0) return 0;
  value = arguments[0];
  set = true;
  return 1;
}

template <int N>
int cmdLineFloatArray<N>::read(char** arguments, int count) {
  if (count < N) return 0;
  for (int i = 0; i < N; i++) values[i] = static_cast<float>(atof(arguments[i]));
  set = true;
  return N;
}

template class cmdLineFloatArray<3>;

void cmdLineParse(int argc, char** argv, int count, cmdLineReadable** options, bool report) {
  while (argc > 0) {
    const char* token = argv[0];
    if (token[0] != '-' || token[1] != '-') {
      if (report) {
        fprintf(stderr, "invalid option: %s\n", token);
        fprintf(stderr, "  options must start with a '--'\n");
      }
      argc--, argv++;
      continue;
    }
    cmdLineReadable* found = nullptr;
    for (int i = 0; i < count && !found; i++)
      if (options[i]->name == token + 2) found = options[i];
    if (found) {
      argc--, argv++;
      int used = found->read(argv, argc);
      argc -= used, argv += used;
      continue;
    }
    if (report) {
      fprintf(stderr, "invalid option: %s\n", token);
      fprintf(stderr, "possible options are:\n");
      for (int i = 0; i < count; i++) fprintf(stderr, "  %s\n", options[i]->name.c_str());
    }
    argc--, argv++;
  }
}
