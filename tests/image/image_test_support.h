// Shared helpers of the image tests: scratch folders, child processes, test pictures and external tools.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "grid/streaming_grid.h"

namespace image_test {

// A folder of its own for one test, removed with everything in it afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/image_test_XXXXXX";
    char* made = mkdtemp(pattern);
    if (made) folder = made;
  }
  ~ScratchDir() {
    if (!folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return folder; }
  std::string file(const std::string& name) const { return folder + "/" + name; }
  // Names in the folder, hidden ones included.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    FILE* listing = popen(("ls -A '" + folder + "'").c_str(), "r");
    if (!listing) return names;
    char line[4096];
    while (fgets(line, sizeof(line), listing)) {
      std::string name(line);
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names.push_back(name);
    }
    pclose(listing);
    return names;
  }

 private:
  std::string folder;
};

inline std::vector<unsigned char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// How a child process ended and what it printed.
struct ChildOutcome {
  bool exited = false;   // ended through exit, not a signal
  int status = -1;       // exit status when exited
  int signal = 0;        // the signal that ended it otherwise (SIGALRM: it hung)
  std::string out;       // standard output
  std::string err;       // standard error
  bool failedCleanly(int wanted = 1) const { return exited && status == wanted; }
  bool sanitizerSpoke() const {
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
  }
};

// Runs `body` in a forked child, which ends with status 0 when `body` returns. The child is
// killed by SIGALRM after `seconds`, which the outcome shows as a hang.
inline ChildOutcome RunInChild(const std::function<void()>& body, unsigned seconds = 60) {
  ChildOutcome outcome;
  char outName[] = "/tmp/image_test_out_XXXXXX";
  char errName[] = "/tmp/image_test_err_XXXXXX";
  int outFd = mkstemp(outName);
  int errFd = mkstemp(errName);
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    dup2(outFd, 1);
    dup2(errFd, 2);
    alarm(seconds);
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
  int waitStatus = 0;
  if (child > 0) waitpid(child, &waitStatus, 0);
  close(outFd);
  close(errFd);
  auto text = [](const char* name) {
    std::vector<unsigned char> bytes = ReadBytes(name);
    unlink(name);
    return std::string(bytes.begin(), bytes.end());
  };
  outcome.out = text(outName);
  outcome.err = text(errName);
  if (child > 0 && WIFEXITED(waitStatus)) {
    outcome.exited = true;
    outcome.status = WEXITSTATUS(waitStatus);
  } else if (child > 0 && WIFSIGNALED(waitStatus)) {
    outcome.signal = WTERMSIG(waitStatus);
  }
  return outcome;
}

// What `body`, run in this process, prints on the descriptor `fd` (1 or 2).
inline std::string OutputOf(int fd, const std::function<void()>& body) {
  fflush(stdout);
  fflush(stderr);
  char name[] = "/tmp/image_test_capture_XXXXXX";
  int capture = mkstemp(name);
  int saved = dup(fd);
  dup2(capture, fd);
  body();
  fflush(stdout);
  fflush(stderr);
  dup2(saved, fd);
  close(saved);
  close(capture);
  std::vector<unsigned char> bytes = ReadBytes(name);
  unlink(name);
  return std::string(bytes.begin(), bytes.end());
}

inline std::string StdoutOf(const std::function<void()>& body) { return OutputOf(1, body); }
inline std::string StderrOf(const std::function<void()>& body) { return OutputOf(2, body); }

// An 8-bit picture, interleaved: channel c of pixel x in row y at (y * width + x) * channels + c.
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<unsigned char> samples;
  unsigned char at(int x, int y, int c) const {
    return samples[(static_cast<size_t>(y) * width + x) * channels + c];
  }
};

// Busy content: neighbouring pixels and channels all differ, so a shifted, swapped or
// mirrored read shows.
inline Picture PatternPicture(int width, int height, int channels, int seed = 0) {
  Picture picture{width, height, channels, {}};
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < channels; c++)
        picture.samples.push_back(static_cast<unsigned char>((x * 37 + y * 101 + c * 59 + x * y * 7 + seed) % 256));
  return picture;
}

// Smooth content that lossy coding keeps close.
inline Picture GradientPicture(int width, int height) {
  Picture picture{width, height, 3, {}};
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++)
        picture.samples.push_back(static_cast<unsigned char>(20 + x * 3 + y * 2 + c * 30));
  return picture;
}

// Drives a writer through all its rows with the picture's first three channels.
inline void WritePicture(StreamingGrid& writer, const Picture& picture) {
  for (int y = 0; y < writer.rows(); y++) {
    float* planes = static_cast<float*>(writer[y]);
    int stride = writer.rowSize() / static_cast<int>(3 * sizeof(float));
    for (int x = 0; x < picture.width && y < picture.height; x++)
      for (int c = 0; c < 3; c++) planes[c * stride + x] = picture.at(x, y, c);
    writer.advance();
  }
}

// Drives a reader of `channels` planes through all its rows into an interleaved picture.
template <class Real>
inline Picture ReadPicture(StreamingGrid& reader, int width, int channels) {
  Picture picture{width, reader.rows(), channels, {}};
  for (int y = 0; y < reader.rows(); y++) {
    const Real* planes = static_cast<const Real*>(reader[y]);
    for (int x = 0; x < width; x++)
      for (int c = 0; c < channels; c++) picture.samples.push_back(static_cast<unsigned char>(planes[c * width + x]));
    reader.advance();
  }
  return picture;
}

inline Picture DropChannel(const Picture& picture, int keep) {
  Picture result{picture.width, picture.height, keep, {}};
  for (size_t i = 0; i < picture.samples.size(); i++)
    if (static_cast<int>(i % picture.channels) < keep) result.samples.push_back(picture.samples[i]);
  return result;
}

inline int MaxDifference(const Picture& a, const Picture& b) {
  int worst = 0;
  for (size_t i = 0; i < a.samples.size() && i < b.samples.size(); i++)
    worst = std::max(worst, std::abs(static_cast<int>(a.samples[i]) - static_cast<int>(b.samples[i])));
  return worst;
}

// An external program: /usr/bin first (where Debian installs it), then the PATH. Empty if absent.
inline std::string FindProgram(const std::string& name) {
  std::vector<std::string> folders = {"/usr/bin"};
  const char* path = getenv("PATH");
  std::stringstream entries(path ? path : "");
  for (std::string folder; std::getline(entries, folder, ':');) folders.push_back(folder);
  for (const std::string& folder : folders) {
    std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

inline bool RunQuietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// ImageMagick's convert, or empty.
inline std::string ImageMagick() {
  std::string convert = FindProgram("convert");
  if (!convert.empty() && !RunQuietly("'" + convert + "' -version")) return std::string();
  return convert;
}

// A Python interpreter that has PIL, or empty.
inline std::string PythonWithPIL() {
  for (const std::string& candidate : {std::string("/usr/bin/python3"), FindProgram("python3")})
    if (!candidate.empty() && RunQuietly("'" + candidate + "' -c 'import PIL.Image'")) return candidate;
  return std::string();
}

// The helper script that makes and decodes pictures with PIL.
inline std::string PILTool() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/') + 1) + "pil_tool.py";
}

// Raw interleaved bytes of a picture file, as an independent decoder sees them.
inline bool DecodeWithImageMagick(const std::string& convert, const std::string& path, int channels,
                                  const std::string& rawPath) {
  std::string map = channels == 4 ? "rgba:" : channels == 1 ? "gray:" : "rgb:";
  return RunQuietly("'" + convert + "' '" + path + "' -depth 8 " + map + "'" + rawPath + "'");
}

inline bool DecodeWithPIL(const std::string& python, const std::string& path, const std::string& mode,
                          const std::string& rawPath) {
  return RunQuietly("'" + python + "' '" + PILTool() + "' decode '" + path + "' " + mode + " '" + rawPath + "'");
}

inline std::string Quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace image_test
