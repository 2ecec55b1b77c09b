// The I/O threads serving many row streams while the main thread walks them in lock step.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "grid/io_counters.h"
#include "row_store_fixture.h"

namespace row_store_test {
namespace {

TEST(RowStoreServer, WithoutStreamsTheThreadEndsAtOnce) {
  const long long readBefore = bytesRead, writtenBefore = bytesWritten;
  ScratchDirectory directory;
  // Runs the passes on a thread of its own so that a server that never ends fails the test.
  auto passes = std::async(std::launch::async, [&] {
    MultiStreamIOServer server;
    server.join();
    for (int pass = 0; pass < 3; pass++) {
      server.start();
      server.join();
    }
    // A stream of no rows is finished before it is walked, so it does not hold the thread.
    MultiStreamIOClient empty(directory.file("empty.raw").c_str(), 100, 0, true);
    empty.setServer(&server);
    empty.reset(false, 1);
    server.start();
    server.join();
  });
  ASSERT_EQ(passes.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(bytesRead, readBefore);
  EXPECT_EQ(bytesWritten, writtenBefore);
}

// The streams of a chain of levels: a full-rate gradient source, stores of finer and coarser
// levels at 1/2, 1/4 and 1/8 of the row rate, a stream whose rows are bigger than a block (so
// the main thread keeps waiting for it), and two streams without data.
struct StreamShape {
  int rowSize;
  int rows;
  int stride;
  int minWindowRows;
};

const StreamShape kChain[] = {
    {12000, 2000, 1, 5}, {1000, 3000, 1, 4}, {6000, 1000, 2, 3}, {3000, 500, 4, 3},
    {1500, 250, 8, 3},   {4194316, 3, 1, 1}, {600, 0, 1, 1},     {0, 100, 1, 1},
};

TEST(RowStoreServer, ManyStreamsWalkedInLockStep) {
  ScratchDirectory directory;
  MultiStreamIOServer server;
  std::vector<std::unique_ptr<MultiStreamIOClient>> clients;
  for (size_t i = 0; i < std::size(kChain); i++) {
    std::string path = directory.file("stream" + std::to_string(i) + ".raw");
    clients.emplace_back(new MultiStreamIOClient(path.c_str(), kChain[i].rowSize, kChain[i].rows, false));
  }
  auto streamsOf = [&](auto readOf, auto seedOf) {
    std::vector<LockStepStream> streams;
    for (size_t i = 0; i < clients.size(); i++) {
      streams.push_back({clients[i].get(), readOf(i), seedOf(i), kChain[i].stride, kChain[i].minWindowRows});
    }
    return streams;
  };

  // Pass 1 writes every stream. Once join() returns, every file is complete.
  std::vector<LockStepStream> first = streamsOf([](size_t) { return false; }, [](size_t i) { return uint32_t(10 + i); });
  RunLockStepPass(server, first);
  for (size_t i = 0; i < clients.size(); i++) {
    std::vector<unsigned char> file = ReadWholeFile(directory.file("stream" + std::to_string(i) + ".raw"));
    std::vector<unsigned char> expected = ExpectedFile(kChain[i].rowSize, kChain[i].rows, uint32_t(10 + i));
    EXPECT_EQ(int64_t(file.size()), RoundUpToSector(int64_t(expected.size()))) << "stream " << i;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin())) << "stream " << i;
  }

  // Pass 2 reads the even streams and rewrites the odd ones; pass 3 reads them all back.
  std::vector<LockStepStream> second =
      streamsOf([](size_t i) { return i % 2 == 0; }, [](size_t i) { return uint32_t(i % 2 == 0 ? 10 + i : 20 + i); });
  RunLockStepPass(server, second);
  std::vector<LockStepStream> third =
      streamsOf([](size_t) { return true; }, [](size_t i) { return uint32_t(i % 2 == 0 ? 10 + i : 20 + i); });
  RunLockStepPass(server, third);
  for (size_t i = 0; i < clients.size(); i++) {
    if (second[i].read) {
      EXPECT_EQ(second[i].firstWrong, -1) << "stream " << i << " in pass 2";
    }
    EXPECT_EQ(third[i].firstWrong, -1) << "stream " << i << " in pass 3";
  }

  // join() detached every stream: the same clients now run synchronously.
  clients[1]->reset(true, 1);
  EXPECT_EQ(FirstWrongRow(*clients[1], 21), -1);
}

TEST(RowStoreServer, ClientClosedWhileAttachedIsDropped) {
  ScratchDirectory directory;
  MultiStreamIOServer server;
  auto* closed = new MultiStreamIOClient(directory.file("closed.raw").c_str(), 100, 10, true);
  MultiStreamIOClient kept(directory.file("kept.raw").c_str(), 100, 10, true);
  closed->setServer(&server);
  kept.setServer(&server);
  delete closed;
  // The remaining stream is served alone; the closed one neither holds the thread nor is touched.
  std::vector<LockStepStream> streams = {{&kept, false, 8, 1, 1}};
  RunLockStepPass(server, streams);
  kept.reset(true, 1);
  EXPECT_EQ(FirstWrongRow(kept, 8), -1);
}

}  // namespace
}  // namespace row_store_test
