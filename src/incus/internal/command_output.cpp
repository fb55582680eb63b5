/*
 * Stores bytes in blocks of kBlock, so that growth never moves what is already held, and gives
 * them back as views or one string; also turns a command's result into an Error.
 */
#include "command_output.h"

#include <algorithm>
#include <cstring>
#include <string>

size_t BytesBuffer::Append(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Offset 0 means that there is no block yet or the last one is full. With size_ at kBlock - 2,
    // five bytes go in as 2, then 3 in a new block.
    const size_t offset = size_ % kBlock;
    if (offset == 0) blocks_.emplace_back(new char[kBlock]);
    const size_t n = std::min(kBlock - offset, bytes.size() - done);
    std::memcpy(blocks_.back().get() + offset, bytes.data() + done, n);
    done += n;
    size_ += n;
  }
  return bytes.size();
}

std::vector<std::string_view> BytesBuffer::Pieces() const {
  std::vector<std::string_view> pieces;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    pieces.emplace_back(blocks_[i].get(), std::min(kBlock, size_ - i * kBlock));
  }
  return pieces;
}

std::string BytesBuffer::String() const {
  std::string out;
  out.reserve(size_);
  for (size_t i = 0; i < blocks_.size(); ++i) {
    out.append(blocks_[i].get(), std::min(kBlock, size_ - i * kBlock));
  }
  return out;
}

Error Succeeded(const Result<CommandResult>& result) {
  if (!result.ok()) return result.error();
  if (result->succeeded()) return Error();
  return Error::New("the command exited with status " + std::to_string(result->status));
}
