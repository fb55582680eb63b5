// What a command that ran in an instance left behind: its exit status and its output.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// Collects a command's standard output and standard error, in the order they arrived.
class BytesBuffer {
 public:
  size_t Append(std::string_view bytes);
  // The bytes exactly as received.
  std::string String() const;
  // The same bytes in pieces, without copying them; valid until the next append.
  std::vector<std::string_view> Pieces() const;

 private:
  // Fixed-size blocks, so that growing never copies what is already held.
  static constexpr size_t kBlock = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t size_ = 0;
};

// A command that ran to its end: the status it exited with (0 for success) and what it wrote.
struct CommandResult {
  int status = 0;
  BytesBuffer output;

  bool succeeded() const { return status == 0; }
};

// Success for a command that ran and exited 0. Otherwise why not: the error that kept it from
// running or being followed, or its exit status ("the command exited with status 2").
Error Succeeded(const Result<CommandResult>& result);
