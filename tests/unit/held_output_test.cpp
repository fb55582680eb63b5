#include "held_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "console.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

// A noisy image's section: far more than the memory limit, held in memory no further than the
// limit and one piece, and given back whole and in order; the temporary file it spills to is
// never seen in its directory.
TEST(HeldOutputTest, NoisyOutputStaysBoundedInMemoryAndComesBackWhole) {
  const TempDir dir("held");
  const ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
  constexpr size_t kLimit = 4096;
  HeldOutput held(kLimit);
  std::string expected;
  size_t most = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "line " + std::to_string(i) + " of a noisy command\n";
    held.Append(line);
    expected += line;
    most = std::max(most, held.InMemory());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  EXPECT_LE(most, kLimit + 64);
  EXPECT_EQ(held.Size(), expected.size());
  std::string drained;
  held.Drain([&](std::string_view piece) { drained += piece; });
  EXPECT_EQ(drained, expected);
  EXPECT_EQ(held.Size(), 0u);
  // Held again after a drain, from nothing.
  held.Append("after\n");
  drained.clear();
  held.Drain([&](std::string_view piece) { drained += piece; });
  EXPECT_EQ(drained, "after\n");
}

// Without a place for the file, the output stays in memory and nothing of it is lost.
TEST(HeldOutputTest, WithoutATemporaryFileNothingIsLost) {
  const ScopedEnv tmpdir("TMPDIR", "/nonexistent/directory");
  HeldOutput held(16);
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    const std::string piece = std::to_string(i) + ",";
    held.Append(piece);
    expected += piece;
  }
  std::string drained;
  held.Drain([&](std::string_view piece) { drained += piece; });
  EXPECT_EQ(drained, expected);
}

// A thread's own sink takes what that thread prints, and only that.
TEST(ThreadConsoleSinkTest, TakesWhatItsThreadPrints) {
  std::string mine, theirs, process;
  const ScopedConsoleSink outer([&](std::string_view text) { process += text; });
  std::thread other([&] {
    const ThreadConsoleSink sink([&](std::string_view text) { theirs += text; });
    Print("other thread\n");
  });
  other.join();
  {
    const ThreadConsoleSink sink([&](std::string_view text) { mine += text; });
    Print("this thread\n");
  }
  Print("after\n");
  EXPECT_EQ(mine, "this thread\n");
  EXPECT_EQ(theirs, "other thread\n");
  EXPECT_EQ(process, "after\n");
}

}  // namespace
