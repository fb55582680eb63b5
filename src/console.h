// The console: everything the tool reports goes to standard output, written at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Writes `text` to standard output and flushes it, or hands it to the sink in place: the calling
// thread's own (ThreadConsoleSink) before the process's (ScopedConsoleSink).
void Print(std::string_view text);

// Where Print's text goes, on the thread that makes it, for as long as it lives: each image that
// is tested beside others prints through one. The sink is called on that thread alone and does
// its own locking. Does not nest.
class ThreadConsoleSink {
 public:
  explicit ThreadConsoleSink(std::function<void(std::string_view)> sink);
  ~ThreadConsoleSink();
  ThreadConsoleSink(const ThreadConsoleSink&) = delete;
  ThreadConsoleSink& operator=(const ThreadConsoleSink&) = delete;

 private:
  friend void Print(std::string_view text);

  std::function<void(std::string_view)> sink_;
};

// Writes `text` to standard output and flushes it, whatever sink is in place.
void WriteStdout(std::string_view text);

// Where Print's text goes instead of standard output for as long as it lives: tests see what the
// tool prints through it. Sinks nest; the one made last is the one in place. Made and destroyed
// on the thread that prints.
class ScopedConsoleSink {
 public:
  explicit ScopedConsoleSink(std::function<void(std::string_view)> sink);
  ~ScopedConsoleSink();
  ScopedConsoleSink(const ScopedConsoleSink&) = delete;
  ScopedConsoleSink& operator=(const ScopedConsoleSink&) = delete;

 private:
  friend void Print(std::string_view text);

  std::function<void(std::string_view)> sink_;
  ScopedConsoleSink* previous_;
};

// `text` in double quotes, with a backslash before '"' and '\', and with control characters,
// invalid UTF-8 and other non-printable characters as backslash escapes. Printable characters,
// also those outside ASCII, are kept.
std::string Quote(std::string_view text);

// Decodes one UTF-8 sequence at the start of `s` (not empty). Returns its length and stores the
// code point, or returns 0 when the bytes there are not valid UTF-8 (bad lead byte, truncated or
// overlong sequence, surrogate, or beyond U+10FFFF).
size_t DecodeUtf8(std::string_view s, uint32_t* out);
