// Output that is held back until its turn to be shown: kept in memory up to a limit, and past it
// in a temporary file that is unlinked as soon as it is made, so that nothing is left on the disk
// and a noisy image does not grow the process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class HeldOutput {
 public:
  // The bytes kept in memory before the rest goes to a temporary file (in TMPDIR, else /tmp).
  static constexpr size_t kMemoryLimit = 1 << 20;

  explicit HeldOutput(size_t memory_limit = kMemoryLimit);
  ~HeldOutput();
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  void Append(std::string_view text);
  // Hands everything held, in order, to `write` in pieces, and holds nothing more.
  void Drain(const std::function<void(std::string_view)>& write);

  // The bytes held in memory now.
  size_t InMemory() const { return memory_.size(); }
  // The bytes held in all.
  size_t Size() const { return size_; }

 private:
  // Moves what is in memory to the file; false when there is no file to be had.
  bool spill();

  const size_t limit_;
  std::string memory_;  // what follows the file's bytes
  int fd_ = -1;         // the temporary file, once there is one
  size_t in_file_ = 0;  // the bytes in the file
  size_t size_ = 0;
  bool file_failed_ = false;  // no file could be made: everything stays in memory
};
