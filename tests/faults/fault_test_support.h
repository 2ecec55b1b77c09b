// Shared pieces of the fault tests: running a program under faults, small file systems, gradient pairs and directory checks.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace faults {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

inline bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The names in a directory, "." and ".." left out.
inline std::set<std::string> ListDirectory(const std::string& path) {
  std::set<std::string> names;
  if (DIR* directory = opendir(path.c_str())) {
    while (dirent* entry = readdir(directory)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(directory);
  }
  return names;
}

inline void RemoveTree(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    for (const std::string& name : ListDirectory(path)) RemoveTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// A fresh directory under /tmp, removed (with whatever is mounted on its sub-directories
// unmounted first) when the object goes.
class TempDirectory {
 public:
  TempDirectory() {
    char pattern[] = "/tmp/faults_XXXXXX";
    if (!mkdtemp(pattern)) abort();
    root = pattern;
    chmod(root.c_str(), 0755);
  }
  ~TempDirectory() {
    for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) umount2(mount->c_str(), MNT_DETACH);
    RemoveTree(root);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return root; }
  std::string operator/(const std::string& name) const { return root + "/" + name; }

  // A sub-directory; made fresh.
  std::string Directory(const std::string& name) const {
    std::string path = root + "/" + name;
    mkdir(path.c_str(), 0755);
    return path;
  }

  // A tmpfs of `bytes` mounted on the sub-directory `name`; false where mounting is not allowed.
  bool MountSmallFileSystem(const std::string& name, long long bytes) {
    std::string target = Directory(name);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounts.push_back(target);
    return true;
  }

  // Makes the sub-directory `name` read-only: a read-only bind mount on itself where the process
  // may mount (root, whom permission bits do not stop), otherwise its permission bits.
  bool MakeReadOnly(const std::string& name) {
    std::string target = root + "/" + name;
    if (mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      mounts.push_back(target);
      if (mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) return true;
      return false;
    }
    if (geteuid() == 0) return false;
    return chmod(target.c_str(), 0555) == 0;
  }

 private:
  std::string root;
  std::vector<std::string> mounts;
};

struct RunResult {
  int status = -1;     // exit status when the program exited
  int signal = 0;      // the signal that ended it, if one did
  double seconds = 0;  // from the start, or from the signal sent, to the end
  long long peakKilobytes = 0;  // the largest resident size of the program
  std::string out;
  std::string err;
};

// How a program is run: where, with which limits and as whom, and what is done to it once
// `ready` (polled every millisecond with the child's pid) says so: `signal` is sent, or `act`
// is called. The measured time then runs from that moment.
struct RunOptions {
  std::string directory;
  long long fileSizeLimit = -1;  // RLIMIT_FSIZE; the programs themselves ignore SIGXFSZ
  long long addressSpaceLimit = -1;  // RLIMIT_AS
  bool asNobody = false;         // drop to uid/gid 65534 (needs root)
  // Sanitizer builds: failed allocations return null, as they do outside the sanitizer.
  bool allocatorMayReturnNull = false;
  int signal = 0;
  std::function<void(pid_t)> act;
  std::function<bool(pid_t)> ready;
  double readyTimeout = 30;
};

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const RunOptions& options = RunOptions()) {
  char outPattern[] = "/tmp/faults_out.XXXXXX";
  char errPattern[] = "/tmp/faults_err.XXXXXX";
  int outFd = mkstemp(outPattern);
  int errFd = mkstemp(errPattern);
  std::vector<std::string> all = {program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);

  double start = Now();
  pid_t child = fork();
  if (child == 0) {
    dup2(outFd, 1);
    dup2(errFd, 2);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    if (options.fileSizeLimit >= 0) {
      struct rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.addressSpaceLimit >= 0) {
      struct rlimit limit = {static_cast<rlim_t>(options.addressSpaceLimit),
                             static_cast<rlim_t>(options.addressSpaceLimit)};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.allocatorMayReturnNull) {
      const char* current = getenv("ASAN_OPTIONS");
      std::string asan = std::string(current ? current : "") + ":allocator_may_return_null=1";
      setenv("ASAN_OPTIONS", asan.c_str(), 1);
    }
    if (options.asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  RunResult result;
  int raw = 0;
  if (options.ready) {
    bool sent = false;
    while (!sent && Now() - start < options.readyTimeout) {
      if (waitpid(child, &raw, WNOHANG) == child) break;
      if (options.ready(child)) {
        if (options.signal) kill(child, options.signal);
        if (options.act) options.act(child);
        sent = true;
        start = Now();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (sent || waitpid(child, &raw, WNOHANG) == 0) waitpid(child, &raw, 0);
    if (!sent) result.seconds = -1;
  } else {
    struct rusage usage;
    wait4(child, &raw, 0, &usage);
    result.peakKilobytes = usage.ru_maxrss;
  }
  if (result.seconds == 0) result.seconds = Now() - start;
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
  result.out = ReadFile(outPattern);
  result.err = ReadFile(errPattern);
  close(outFd);
  close(errFd);
  unlink(outPattern);
  unlink(errPattern);
  return result;
}

// True once the process holds a scratch file open that is already gone from its directory (a
// scratch file is unlinked right after it is made): the solve's first pass has begun.
inline bool HoldsScratchFile(pid_t process) {
  std::string fdDirectory = "/proc/" + std::to_string(process) + "/fd";
  for (const std::string& name : ListDirectory(fdDirectory)) {
    char target[4096];
    ssize_t length = readlink((fdDirectory + "/" + name).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (strstr(target, "/scratch_") && strstr(target, " (deleted)")) return true;
  }
  return false;
}

// True as soon as the process holds a scratch file open, named or already unlinked: the solve
// is setting up its levels.
inline bool MakesScratchFiles(pid_t process) {
  std::string fdDirectory = "/proc/" + std::to_string(process) + "/fd";
  for (const std::string& name : ListDirectory(fdDirectory)) {
    char target[4096];
    ssize_t length = readlink((fdDirectory + "/" + name).c_str(), target, sizeof target - 1);
    if (length > 0 && (target[length] = '\0', strstr(target, "/scratch_"))) return true;
  }
  return false;
}

// Bytes the process has read so far, by its I/O accounting.
inline long long BytesRead(pid_t process) {
  std::ifstream io("/proc/" + std::to_string(process) + "/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// True once an out-of-core solve is streaming: its scratch files are made (each is unlinked
// right after it is created) and more than `bytes` of gradient rows have been read.
inline bool SolveIsStreaming(pid_t process, long long bytes) {
  return HoldsScratchFile(process) && BytesRead(process) > bytes;
}

// Waits up to `seconds` for `condition`; the guardian that removes outputs after a kill runs on
// its own, a moment after the process it watched.
inline bool Eventually(const std::function<bool()>& condition, double seconds = 5) {
  double start = Now();
  while (!condition()) {
    if (Now() - start > seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A gradient pair of W x H for relumine, with the padding row and column: the X file Hp rows of
// Wp-1 pixels, the Y file Hp-1 rows of Wp pixels, of floats. The field is the gradient of a
// smooth ramp, so a solve of it has real work to do.
inline void WriteGradientPair(const std::string& xPath, const std::string& yPath, int W, int H) {
  const int Wp = W + 1, Hp = H + 1;
  std::ofstream x(xPath, std::ios::binary | std::ios::trunc), y(yPath, std::ios::binary | std::ios::trunc);
  std::vector<float> row;
  for (int r = 0; r < Hp; r++) {
    row.assign(static_cast<size_t>(Wp - 1) * 3, 0.0f);
    for (int c = 0; c < Wp - 1 && r < H; c++)
      for (int k = 0; k < 3; k++) row[static_cast<size_t>(c) * 3 + k] = c + 1 < W ? 0.05f * (k + 1) : 0.0f;
    x.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(float)));
  }
  for (int r = 0; r < Hp - 1; r++) {
    row.assign(static_cast<size_t>(Wp) * 3, 0.0f);
    for (int c = 0; c < W && r + 1 < H; c++)
      for (int k = 0; k < 3; k++) row[static_cast<size_t>(c) * 3 + k] = 0.03f * (3 - k);
    y.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(float)));
  }
}

// A raw typed image of `Sample`s: width, height, then value(x, y, channel) row by row.
template <class Sample>
void WriteRawImage(const std::string& path, int width, int height, const std::function<double(int, int, int)>& value) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  int32_t size[2] = {width, height};
  out.write(reinterpret_cast<const char*>(size), sizeof size);
  std::vector<Sample> row(static_cast<size_t>(width) * 3);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++) row[static_cast<size_t>(x) * 3 + c] = static_cast<Sample>(value(x, y, c));
    out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(Sample)));
  }
}

// The names in `directory` that a run may have left behind: temporary outputs (".name.XXXXXX")
// and scratch files.
inline std::set<std::string> Leftovers(const std::string& directory) {
  std::set<std::string> left;
  for (const std::string& name : ListDirectory(directory))
    if (name[0] == '.' || name.rfind("scratch_", 0) == 0) left.insert(name);
  return left;
}

}  // namespace faults
