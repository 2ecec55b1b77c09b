// Shared pieces of the fuzz targets: a sandbox directory, input files, and a return from the fatal-error path.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/fatal_error.h"

namespace fuzz {

inline void ClearSandbox(const std::set<std::string>& keep);

// The directory of this fuzzer process, made on first use in $FUZZ_SANDBOX_ROOT (or /dev/shm,
// or /tmp) and removed at exit. It becomes the current directory, so that every relative path an
// input names stays inside it: the fuzzer itself must be given absolute paths.
inline const std::string& Sandbox() {
  static const std::string directory = [] {
    const char* root = getenv("FUZZ_SANDBOX_ROOT");
    std::string base = root ? root : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    mkdir(base.c_str(), 0700);
    std::string path = base + "/fuzz_sandbox_" + std::to_string(getpid());
    mkdir(path.c_str(), 0700);
    if (chdir(path.c_str()) != 0) abort();
    // The handler runs after the string is destroyed, so it keeps its own copy of the name.
    static char removedAtExit[4096];
    snprintf(removedAtExit, sizeof removedAtExit, "%s", path.c_str());
    atexit([] {
      ClearSandbox({});
      rmdir(removedAtExit);
    });
    return path;
  }();
  return directory;
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) abort();
  if (size && fwrite(data, 1, size, file) != size) abort();
  fclose(file);
}

inline std::set<int> OpenDescriptors() {
  std::set<int> descriptors;
  DIR* directory = opendir("/proc/self/fd");
  if (!directory) return descriptors;
  int own = dirfd(directory);
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    int descriptor = atoi(entry->d_name);
    if (descriptor != own) descriptors.insert(descriptor);
  }
  closedir(directory);
  return descriptors;
}

// Removes every entry of the sandbox (the current directory) except the names in `keep`.
inline void ClearSandbox(const std::set<std::string>& keep) {
  DIR* directory = opendir(".");
  if (!directory) return;
  std::vector<std::string> doomed;
  while (dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || keep.count(name)) continue;
    doomed.push_back(name);
  }
  closedir(directory);
  for (const std::string& name : doomed) {
    if (unlink(name.c_str()) != 0) rmdir(name.c_str());
  }
}

inline jmp_buf& FatalReturn() {
  static jmp_buf target;
  return target;
}

[[noreturn]] inline void ReturnToHarness(int status) { longjmp(FatalReturn(), status == 0 ? 256 : status); }

// Runs `body`; a fatal failure inside it (a refused input) comes back here instead of ending the
// fuzzer. The objects it had made are abandoned: the descriptors they held are closed here so the
// fuzzer can go on for hours, their memory is left (leak checking is off for these targets).
// Returns the fatal status, or -1 when `body` returned.
template <class Body>
int RunGuarded(Body body) {
  static std::set<int> before;
  before = OpenDescriptors();
  SetFatalExitHook(ReturnToHarness);
  int status = setjmp(FatalReturn());
  if (status == 0) {
    body();
    SetFatalExitHook(nullptr);
    return -1;
  }
  SetFatalExitHook(nullptr);
  for (int descriptor : OpenDescriptors())
    if (!before.count(descriptor)) close(descriptor);
  return status;
}

// Splits `data` into command-line tokens at NUL, newline and space bytes. A '/' becomes '_' so
// that every path stays inside the sandbox.
inline std::vector<std::string> Tokens(const uint8_t* data, size_t size) {
  std::vector<std::string> tokens;
  std::string token;
  for (size_t i = 0; i < size; i++) {
    char c = static_cast<char>(data[i]);
    if (c == '\0' || c == '\n' || c == ' ') {
      if (!token.empty()) tokens.push_back(token);
      token.clear();
      continue;
    }
    token += c == '/' ? '_' : c;
  }
  if (!token.empty()) tokens.push_back(token);
  return tokens;
}

// Runs `entry` (a program's main) on `program` followed by `tokens`.
template <class Entry>
int RunEntry(Entry entry, const char* program, const std::vector<std::string>& tokens) {
  std::vector<std::string> arguments(tokens);
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return entry(static_cast<int>(arguments.size()), argv.data());
}

}  // namespace fuzz
