// What the status line shows: the progress texts of an operation record and the first words of
// a command. Off a terminal no status line is drawn.
#include "progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

TEST(ProgressTextTest, ValuesOfTheProgressKeys) {
  const struct {
    json metadata;
    std::string text;
  } cases[] = {
      {nullptr, ""},
      {json::array({"download_progress"}), ""},
      {{{"fds", {{"0", "secret"}}}}, ""},
      {{{"download_progress", "rootfs: 45% (12.30MB/s)"}}, "rootfs: 45% (12.30MB/s)"},
      {{{"create_instance_from_image_unpack_progress", "Unpacking image: 100% (776.37MB/s)"},
        {"download_progress", "rootfs: 100% (12.30MB/s)"}},
       "Unpacking image: 100% (776.37MB/s), rootfs: 100% (12.30MB/s)"},
      {{{"progress", "no suffix"}, {"_progress", "bare"}}, "bare"},
      {{{"download_progress", ""}, {"x_progress", nullptr}}, ""},
      {{{"fs_progress", 42}}, "42"},
      // Escape sequences from the daemon never reach the terminal.
      {{{"download_progress", "a\033[2Jb\r\nc"}}, "a [2Jb  c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressText(c.metadata), c.text) << c.metadata.dump();
}

TEST(CommandLabelTest, ProgramAndWordsBeforeTheFirstOption) {
  const struct {
    std::vector<std::string> command;
    std::string label;
  } cases[] = {
      {{}, ""},
      {{"apt-get", "update"}, "apt-get update"},
      {{"apt-get", "install", "--yes", "wget"}, "apt-get install"},
      {{"bash", "-c", "--", "yum check-update || true"}, "bash"},
      {{"systemctl", "start", "kestrune", "now"}, "systemctl start kestrune"},
      {{"getent", "hosts", "x\033]0;y"}, "getent hosts x ]0;y"},
      {{"a", ""}, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandLabel(c.command), c.label);
}

TEST(StatusLineTest, NoTimerOffATerminal) {
  // The tests' standard error is a pipe or a file, never a terminal here.
  if (StatusLineEnabled()) GTEST_SKIP() << "standard error is a terminal";
  Loop loop;
  StatusLine line(loop, "starting x", [](StatusLine::Answer) {
    ADD_FAILURE() << "polled off a terminal";
    return std::unique_ptr<PendingExchange>();
  });
  EXPECT_FALSE(line.active());
}

}  // namespace
