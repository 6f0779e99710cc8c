// The test toolkit's own promise: a test that dies leaves nothing behind. The test runs its own
// executable once more as a "holder" that starts a background process and makes a temp directory,
// kills it with SIGKILL (as ctest does at a test's timeout), and expects the warden to have ended
// the process and removed the directory.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/process.h"

namespace {

using testing_support::Background;
using testing_support::Child;
using testing_support::Env;
using testing_support::Eventually;
using testing_support::Lines;
using testing_support::TempDir;

// Set in the holder's environment only.
constexpr const char* kHolderVariable = "EM_SUPPORT_TEST_HOLDER";

bool Alive(int pid) {
  // A killed process that nobody has reaped yet is gone all the same.
  const std::string stat = testing_support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(") ");
  return paren != std::string::npos && stat.compare(paren + 2, 1, "Z") != 0;
}

// The holder: in a plain run it has nothing to do. Run by the test below it prints the PID of a
// process it started and the path of a directory it made, then waits to be killed.
TEST(WardenTest, Holder) {
  if (Env(kHolderVariable).empty()) return;
  TempDir dir;
  dir.Write("data", std::string(1 << 20, 'x'));
  Background server({"sleep", "600"});
  std::printf("pid %d\ndir %s\nready\n", server.pid(), dir.path().c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(600));
}

TEST(WardenTest, KilledTestLeavesNoProcessAndNoTempDirectory) {
  Child holder({"/proc/self/exe", "--gtest_filter=WardenTest.Holder"}, ".",
               {std::string(kHolderVariable) + "=1"});
  ASSERT_TRUE(holder.WaitForOutput("ready\n", 1, std::chrono::seconds(30))) << holder.Out();
  int pid = 0;
  std::string dir;
  for (const auto& line : Lines(holder.Out())) {
    if (line.rfind("pid ", 0) == 0) pid = std::stoi(line.substr(4));
    if (line.rfind("dir ", 0) == 0) dir = line.substr(4);
  }
  ASSERT_GT(pid, 0) << holder.Out();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  ASSERT_TRUE(Alive(pid));
  // Only the holder itself: its background process is in a process group of its own.
  ASSERT_EQ(kill(holder.pid(), SIGKILL), 0);
  EXPECT_EQ(holder.Wait(std::chrono::seconds(30)).status, 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); }, std::chrono::seconds(10)))
      << "the holder's process " << pid << " still runs";
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(dir); }, std::chrono::seconds(10)))
      << dir << " is left";
  if (Alive(pid)) kill(pid, SIGKILL);
}

}  // namespace
