// Runs a built program with arguments and collects its exit status, standard output and standard error.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs a program through the shell with its two output streams sent to temporary files, then reads
// those back into a ProgramResult. RunProgram builds the command line from quoted pieces, so
// arguments with spaces or shell characters arrive unchanged.
struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline std::string QuoteForShell(const std::string& text) {
  // Inside single quotes only a single quote is special, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `program` with `arguments` in `directory` (empty: the current one).
inline ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                                const std::string& directory = "") {
  char outPattern[] = "/tmp/program_out.XXXXXX";
  char errPattern[] = "/tmp/program_err.XXXXXX";
  int outFd = mkstemp(outPattern);
  int errFd = mkstemp(errPattern);
  std::string command;
  if (!directory.empty()) command += "cd " + QuoteForShell(directory) + " && ";
  command += QuoteForShell(program);
  for (const std::string& argument : arguments) command += " " + QuoteForShell(argument);
  command += " >" + std::string(outPattern) + " 2>" + std::string(errPattern);
  int raw = std::system(command.c_str());
  ProgramResult result;
  // A shell reports a child killed by a signal as exit status 128 + signal, so both branches
  // agree. If system() itself fails, neither applies and status stays -1.
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) result.status = 128 + WTERMSIG(raw);
  result.out = ReadWholeFile(outPattern);
  result.err = ReadWholeFile(errPattern);
  close(outFd);
  close(errFd);
  unlink(outPattern);
  unlink(errPattern);
  return result;
}
