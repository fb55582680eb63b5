// Black-box runs of the built tool against the fake daemon: the daemon and its simulated world
// live in the test process, the tool runs as a subprocess with INCUS_SOCKET pointing at them.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fake_incusd.h"
#include "temp_dir.h"
#include "world.h"

namespace blackbox {

// Bit `sig` of the mask on line `field` ("SigCgt", "SigPnd", "ShdPnd") of /proc/PID/status.
inline bool SignalBit(pid_t pid, const std::string& field, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) {
      return (std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (sig - 1)) & 1;
    }
  }
  return false;
}

// Whether `sig` sent to process `pid` has not been taken by it yet.
inline bool SignalPending(pid_t pid, int sig) {
  return SignalBit(pid, "SigPnd", sig) || SignalBit(pid, "ShdPnd", sig);
}

// The tool's runs are the child-process runner's.
using child::RunOptions;
using child::RunResult;

class ToolTest : public ::testing::Test {
 protected:
  explicit ToolTest(fake::Options options = {}) : daemon_(dir_ / "unix.socket", options) {
    daemon_.SetExecHandler(world_.Handler());
  }

  // Writes a package file named `name` (in the test's directory) and returns its path.
  std::string Package(const std::string& name = "kestrune_1.1_amd64.deb",
                      const std::string& content = "!<arch>\ndebian-binary\n2.0\n") {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Runs the tool with `args`; `options` may add a signal, a time limit or more environment.
  // While it runs, `tool_pid_` holds its process id.
  RunResult Tool(std::vector<std::string> args, RunOptions options = {}) {
    options.args = std::move(args);
    options.env.emplace("INCUS_SOCKET", daemon_.socket_path());
    options.env.emplace("INCUS_DIR", std::nullopt);
    options.env.emplace("KESTRUNE_IMAGES", std::nullopt);
    options.env.emplace("KESTRUNE_CONCURRENCY", std::nullopt);
    // The records of the runs stay in the test's directory (unless a test puts them elsewhere).
    options.env.emplace("KESTRUNE_RECORD_DIR", Records());
    options.on_started = [this, then = std::move(options.on_started)](pid_t pid) {
      tool_pid_.store(pid);
      if (then) then(pid);
    };
    RunResult result = child::RunBinary(KESTRUNE_BINARY, options);
    tool_pid_.store(0);
    return result;
  }

  // The directory of the runs' records that Tool() gives the tool.
  std::string Records() const { return dir_ / "records"; }

  // Runs the tool with `args` as Tool() does; while it runs, `watch` is given the requests that
  // the daemon has seen so far and the tool's process id, again and again, until it returns true
  // (it may send the tool signals, or end the daemon). What it waits for is a state of the
  // daemon or of the world, never a time.
  using Watch = std::function<bool(const std::vector<fake::Request>&, pid_t)>;
  RunResult RunWatching(std::vector<std::string> args, const Watch& watch,
                        RunOptions options = {}) {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done.load()) {
        const pid_t pid = tool_pid_.load();
        if (pid > 0 && watch(daemon_.Requests(), pid)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    RunResult result = Tool(std::move(args), std::move(options));
    done.store(true);
    watcher.join();
    return result;
  }

  // `text` with every container name replaced by "kestrune-test-NAME"; `names` receives the
  // names in order of first appearance. Names must be "kestrune-test-" and 8 lowercase hex digits.
  static std::string Anonymize(const std::string& text, std::vector<std::string>* names = nullptr) {
    static const std::regex name("kestrune-test-[0-9a-z]*");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), name);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      const std::string found = it->str();
      EXPECT_TRUE(std::regex_match(found, std::regex("kestrune-test-[0-9a-f]{8}"))) << found;
      if (names && std::find(names->begin(), names->end(), found) == names->end()) {
        names->push_back(found);
      }
      out += text.substr(last, it->position() - last);
      out += "kestrune-test-NAME";
      last = it->position() + it->length();
    }
    return out + text.substr(last);
  }

  TempDir dir_;
  fake::World world_;
  fake::Daemon daemon_;
  std::atomic<pid_t> tool_pid_{0};  // the tool's process id while Tool() runs it; 0 otherwise
};

}  // namespace blackbox
