// What a command run in an instance leaves behind: its output, collected in one buffer, and the
// time limits under which it runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>


// Seconds a command may run inside an instance before the time-limit utility asks it to end,
// and the grace after which it is killed.
inline constexpr int timeout = 120;
inline constexpr int killTimeout = 5;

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
