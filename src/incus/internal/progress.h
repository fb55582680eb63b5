// The status line of a long wait: while a wait has run for more than a second, one line on
// standard error, rewritten in place, tells what the wait is about; it is cleared when the wait
// ends. Only when standard error is a terminal and TERM is not "dumb"; otherwise nothing of it
// exists (no thread, no timer, no request). Standard output never sees it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cancel.h"

// Whether status lines are drawn; decided once per process.
bool StatusLineEnabled();

// The progress texts in an operation's metadata: the values of its keys that end in
// "_progress", in key order, joined by ", "; empty when there are none.
std::string ProgressText(const nlohmann::json& metadata);

// The first words of a command, as its status line names it: the program and the words after it
// up to the first option, at most three.
std::string CommandLabel(const std::vector<std::string>& command);

// The status line of one wait, from construction to destruction (which clears it). Shows the
// latest progress text when there is one, else "LABEL: N s".
class StatusLine {
 public:
  // `poll`, when given, is called on the status line's own thread about once a second after the
  // first second and returns the current progress text (empty when it has none); the token it
  // is given is cancelled when the line ends, so that a slow answer does not hold it up.
  using Poll = std::function<std::string(const CancelToken&)>;
  explicit StatusLine(std::string label, Poll poll = nullptr);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Whether this line is drawn at all (see StatusLineEnabled).
  bool active() const { return ticker_.joinable(); }
  // Sets the progress text; safe from any thread.
  void Update(std::string progress);

 private:
  void Run();
  void Draw(const std::string& text);

  const std::string label_;
  const Poll poll_;
  const CancelToken poll_cancel_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string progress_;
  bool stop_ = false;
  // The ticker's own, and the destructor's once the ticker has ended.
  bool drawn_ = false;
  std::string shown_;  // the text on the line now
  std::thread ticker_;
};
