// The console's ordered stream and the bounded queue between the run and the warning dispatch:
// order kept whichever thread fills a place, and both bounds holding a producer back.

#include "base/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/boundedQueue.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using base::BoundedQueue;
using base::LineStream;
using testing_support::ReadFile;
using testing_support::TempDir;

// A LineStream writing into a file of a temp directory.
struct StreamToFile {
  TempDir dir;
  std::string path = dir.path() + "/out";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  LineStream stream;
  explicit StreamToFile(size_t held_limit = 1 << 20) : stream(fd, held_limit) {}
  ~StreamToFile() { ::close(fd); }
  std::string Written() const { return ReadFile(path); }
};

TEST(LineStreamTest, LinesWaitBehindOpenPlacesInTheirOrder) {
  StreamToFile f;
  f.stream.Write("a\n");
  EXPECT_EQ(f.Written(), "a\n");  // nothing open: at once
  auto p1 = f.stream.Reserve();
  f.stream.Write("b\n");
  auto p2 = f.stream.Reserve();
  f.stream.Write("c\n");
  f.stream.Write("d\n");
  EXPECT_EQ(f.Written(), "a\n");
  EXPECT_EQ(f.stream.held(), 6u);
  // Filling the later place first releases nothing.
  f.stream.Fill(p2, "P2\n");
  EXPECT_EQ(f.Written(), "a\n");
  f.stream.Fill(p1, "P1\nP1'\n");
  EXPECT_EQ(f.Written(), "a\nP1\nP1'\nb\nP2\nc\nd\n");
  EXPECT_EQ(f.stream.held(), 0u);
  // A place filled at once is written at once.
  f.stream.Fill(f.stream.Reserve(), "e\n");
  EXPECT_EQ(f.Written(), "a\nP1\nP1'\nb\nP2\nc\nd\ne\n");
}

TEST(LineStreamTest, WriterWaitsWhileTheHeldTextHasReachedTheLimit) {
  StreamToFile f(8);
  auto place = f.stream.Reserve();
  f.stream.Write("1234\n");
  f.stream.Write("5678\n");  // 5 bytes held: below the limit, so this one goes in too
  std::atomic<bool> done{false};
  std::thread writer([&] {
    f.stream.Write("later\n");
    done = true;
  });
  // The writer cannot finish before the place is filled; a short wait shows it still waiting.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(f.stream.held(), 10u);
  // A line printed while a database result is open never waits: it is held beyond the limit,
  // before the waiting writer's line.
  f.stream.Write("open\n", false);
  EXPECT_EQ(f.stream.held(), 15u);
  f.stream.Fill(place, "P\n");
  writer.join();
  EXPECT_EQ(f.Written(), "P\n1234\n5678\nopen\nlater\n");
}

TEST(LineStreamTest, OrderHoldsWhileAnotherThreadFillsThePlaces) {
  // One thread prints lines and reserves a place after every third; another fills the places
  // in order with its own text. The file must hold the producer's order exactly, and the held
  // text never passes the limit by more than one line.
  StreamToFile f(64);
  BoundedQueue<LineStream::Place> places(4);
  std::string expected;
  std::thread filler([&] {
    while (auto p = places.Pop()) f.stream.Fill(*p, "place " + std::to_string(*p) + "\n");
  });
  size_t most_held = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    f.stream.Write(line);
    expected += line;
    most_held = std::max(most_held, f.stream.held());
    if (i % 3 == 2) {
      auto p = f.stream.Reserve();
      expected += "place " + std::to_string(p) + "\n";
      places.Push(p);
    }
  }
  places.Close();
  filler.join();
  EXPECT_EQ(f.Written(), expected);
  EXPECT_LE(most_held, 64u + 16u + 4 * 16u);
}

TEST(LineStreamTest, FillingBehindAnOpenPlaceWaitsAtTheLimitAndTheFirstOpenPlaceNever) {
  // The run keeps its summary's place open while the dispatch fills the places of the warnings
  // behind it with large replies: the filler waits once the limit is reached, the held text stays
  // within the limit plus one piece, and filling the first open place, however much is held,
  // writes everything out.
  constexpr size_t kLimit = 64 * 1024;
  const std::string piece(16 * 1024, 'x');
  StreamToFile f(kLimit);
  const auto summary = f.stream.Reserve();
  std::vector<LineStream::Place> warnings;
  for (int i = 0; i < 40; ++i) warnings.push_back(f.stream.Reserve());
  std::atomic<int> filled{0};
  std::thread dispatch([&] {
    for (auto p : warnings) {
      f.stream.Fill(p, piece + "\n");
      ++filled;
    }
  });
  EXPECT_TRUE(testing_support::Eventually([&] { return filled.load() == 4; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(filled.load(), 4);  // 64 KiB held: the fifth waits
  EXPECT_EQ(f.Written(), "");
  f.stream.Fill(summary, "summary\n");
  dispatch.join();
  EXPECT_EQ(f.stream.held(), 0u);
  EXPECT_LE(f.stream.peak_held(), kLimit + piece.size() + 1);
  std::string expected = "summary\n";
  for (size_t i = 0; i < warnings.size(); ++i) expected += piece + "\n";
  EXPECT_EQ(f.Written(), expected);
}

TEST(BoundedQueueTest, PushWaitsWhenFullAndPopDrainsAfterClose) {
  BoundedQueue<int> q(2);
  q.Push(1);
  q.Push(2);
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.Push(3);
    pushed = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.Pop(), 1);
  producer.join();
  EXPECT_TRUE(pushed.load());
  q.Close();
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

}  // namespace
