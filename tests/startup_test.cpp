// Black-box start-up tests: the built job in a fresh directory.

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

using testing_support::RunJob;
using testing_support::TempDir;

TEST(StartupTest, NoConfigFileStopsAfterCreatingTheLog) {
  TempDir dir;
  auto r = RunJob(dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing_support::Lines(r.err).at(0), "panic: 配置文件不存在,请检查配置文件！");
  EXPECT_EQ(testing_support::ReadFile(dir.path() + "/log.txt"), "");
}

}  // namespace
