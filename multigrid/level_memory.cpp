// Zero-filled memory for a level's stores, mapped in before the pass or, with a processor free, while it runs.
#include "multigrid/level_memory.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "multigrid/channel_team.h"
#include "support/fatal_error.h"

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kSmallPage = size_t(4) << 10;

// Writes a byte into every small page of [begin, end) of the block, so that the kernel maps it in.
void TouchSmallPages(char* block, size_t begin, size_t end) {
  for (size_t offset = begin; offset < end; offset += kSmallPage) static_cast<volatile char*>(block)[offset] = 0;
}

// Touches every page of the block, a huge page per task on the solver threads. The kernel zeroes
// a page at its first write; left to the rows stored there, each 2 MiB fault (milliseconds) held
// up the step that met it while the other threads waited for that step to end.
void FaultInOnTheTeam(char* block, size_t bytes) {
  const int pages = static_cast<int>((bytes + kHugePage - 1) / kHugePage);
  ForEachTask(pages, true, [block, bytes](int page, int) {
    const size_t begin = static_cast<size_t>(page) * kHugePage;
    const size_t end = begin + kHugePage < bytes ? begin + kHugePage : bytes;
    TouchSmallPages(block, begin, end);
  });
}

// Maps every small page of the block in one call, or touches them on a kernel without the call.
void PopulateSmallPages(char* block, size_t bytes) {
  if (madvise(block, bytes, MADV_POPULATE_WRITE) == 0) return;
  TouchSmallPages(block, 0, bytes);
}

// Maps blocks in on a thread of its own while the solve begins to use them: a piece of the block
// least mapped (as a share of its size) at a time, since every level's stores fill at the same
// pace. The kernel's call only maps pages in; it never writes to one, so the rows the solve has
// stored already stay as they are. The same thread unmaps the blocks given back.
class BackgroundMapper {
 public:
  ~BackgroundMapper() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
    }
    wake.notify_one();
    if (started) pthread_join(thread, nullptr);
  }

  // Whether the kernel has the call (Linux 5.14 and later).
  static bool Available() {
    static const bool available = [] {
      void* page = mmap(nullptr, kSmallPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (page == MAP_FAILED) return false;
      bool works = madvise(page, kSmallPage, MADV_POPULATE_WRITE) == 0;
      munmap(page, kSmallPage);
      return works;
    }();
    return available;
  }

  void Add(char* block, size_t bytes) {
    std::lock_guard<std::mutex> guard(lock);
    blocks.push_back({block, bytes, 0});
  }

  // Without a thread, the blocks are mapped in at once.
  void Begin() {
    std::unique_lock<std::mutex> guard(lock);
    if (blocks.empty()) return;
    if (!started) started = StartThread();
    if (started) {
      going = true;
      wake.notify_one();
      return;
    }
    std::vector<Pending> now;
    now.swap(blocks);
    guard.unlock();
    for (const Pending& p : now) PopulateSmallPages(p.block, p.bytes);
  }

  // Takes the block out of the mapping (a piece of it being mapped in is finished first) and
  // unmaps the mapping [start, start + length) that holds it, on the thread: giving back the small
  // pages of a 64-megapixel solve's stores takes 0.2 s, which then passes while the image is written.
  void Release(char* block, void* start, size_t length) {
    std::unique_lock<std::mutex> guard(lock);
    idle.wait(guard, [this, block] { return busy != block; });
    blocks.erase(std::remove_if(blocks.begin(), blocks.end(), [block](const Pending& p) { return p.block == block; }),
                 blocks.end());
    if (!started) started = StartThread();
    if (!started) {
      guard.unlock();
      munmap(start, length);
      return;
    }
    unmaps.push_back({start, length});
    wake.notify_one();
  }

 private:
  struct Pending {
    char* block;
    size_t bytes;
    size_t mapped;
  };
  static constexpr size_t kPiece = kHugePage;

  // Tried once: where no thread can be made, the caller does the thread's work.
  bool StartThread() {
    if (threadTried) return false;
    threadTried = true;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    bool made = pthread_attr_setstacksize(&attributes, 64 * 1024) == 0 &&
                pthread_create(&thread, &attributes, &BackgroundMapper::ThreadMain, this) == 0;
    pthread_attr_destroy(&attributes);
    return made;
  }
  static void* ThreadMain(void* self) {
    static_cast<BackgroundMapper*>(self)->Run();
    return nullptr;
  }
  void Run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      wake.wait(guard, [this] { return stopping || !unmaps.empty() || (going && !blocks.empty()); });
      // Mappings still waiting at the end go with the process.
      if (stopping) return;
      if (!unmaps.empty()) {
        const Mapping mapping = unmaps.back();
        unmaps.pop_back();
        guard.unlock();
        munmap(mapping.start, mapping.length);
        guard.lock();
        continue;
      }
      auto next = std::min_element(blocks.begin(), blocks.end(), [](const Pending& a, const Pending& b) {
        return static_cast<double>(a.mapped) / a.bytes < static_cast<double>(b.mapped) / b.bytes;
      });
      Pending piece = *next;
      const size_t end = std::min(piece.bytes, piece.mapped + kPiece);
      next->mapped = end;
      if (end == next->bytes) blocks.erase(next);
      if (blocks.empty()) going = false;
      // Release waits while a piece of its block is being mapped in, so the block stays mapped.
      busy = piece.block;
      guard.unlock();
      madvise(piece.block + piece.mapped, end - piece.mapped, MADV_POPULATE_WRITE);
      guard.lock();
      busy = nullptr;
      idle.notify_all();
    }
  }

  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable idle;
  char* busy = nullptr;
  std::vector<Pending> blocks;
  struct Mapping {
    void* start;
    size_t length;
  };
  std::vector<Mapping> unmaps;
  bool stopping = false;
  bool started = false;
  bool threadTried = false;
  bool going = false;
  pthread_t thread{};
};

BackgroundMapper mapper;

}  // namespace

void* AllocateLevelMemory(size_t bytes) {
  // Whole pages from mmap are zero already; the advice for huge pages is only a hint, refused or not.
  size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) FatalError("Failed to allocate\n");
  // Keep the block on a 2 MiB boundary, remembering the mapping's start and length before it.
  uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
  uintptr_t block = (start + 2 * sizeof(size_t) + kHugePage - 1) / kHugePage * kHugePage;
  size_t* header = reinterpret_cast<size_t*>(block) - 2;
  header[0] = start;
  header[1] = length;
  // Where the solver threads leave a processor free, small pages are mapped in there, behind the
  // solve once its pass begins. This virtual machine's host takes back memory the guest has left
  // free for a few seconds (free page reporting), and a huge page on such memory costs far more to
  // fault in than its small pages mapped in one call: 2 GiB took 2.3-2.8 s in huge pages on one
  // thread, 0.84 s in small pages mapped at once. Faulted in over eight threads before the pass,
  // the huge pages of a 16-megapixel solve took a fifth of its time.
  const int threads = SolverThreads();
  if (threads < DefaultSolverThreads() && BackgroundMapper::Available()) {
    mapper.Add(reinterpret_cast<char*>(block), bytes);
  } else if (threads > 1) {
    // A team on every processor: a thread mapping pages beside it would hold up the step of the
    // thread it displaced, and with it every other. The team faults in huge pages itself, which
    // then spare the rows' walks through the page tables. (Small pages mapped in one call per
    // task were a little faster at 15 threads after a pause and a little slower on two
    // processors run after run.)
    madvise(reinterpret_cast<void*>(block), length - (block - start), MADV_HUGEPAGE);
    FaultInOnTheTeam(reinterpret_cast<char*>(block), bytes);
  } else {
    PopulateSmallPages(reinterpret_cast<char*>(block), bytes);
  }
  return reinterpret_cast<void*>(block);
}

void BeginMappingLevelMemory() { mapper.Begin(); }

void FreeLevelMemory(void* block) {
  if (!block) return;
  const size_t* header = static_cast<const size_t*>(block) - 2;
  mapper.Release(static_cast<char*>(block), reinterpret_cast<void*>(header[0]), header[1]);
}
