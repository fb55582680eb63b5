// The status line of a long wait: while a wait has run for more than a second, one line on
// standard error, rewritten in place, tells what the wait is about; it is cleared when the wait
// ends. Only when standard error is a terminal and TERM is not "dumb"; otherwise nothing of it
// exists (no timer, no request). Standard output never sees it.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "loop.h"
#include "unix_http.h"

// Whether status lines are drawn; decided once per process.
bool StatusLineEnabled();

// The progress texts in an operation's metadata: the values of its keys that end in
// "_progress", in key order, joined by ", "; empty when there are none.
std::string ProgressText(const nlohmann::json& metadata);

// The first words of a command, as its status line names it: the program and the words after it
// up to the first option, at most three.
std::string CommandLabel(const std::vector<std::string>& command);

// The status line of one wait, from construction to destruction (which clears it). Shows the
// latest progress text when there is one, else "LABEL: N s". It is a timer on the loop of the
// wait, so it is drawn while the waiting thread runs that loop; create and destroy it on that
// thread.
class StatusLine {
 public:
  // `poll`, when given, is called about once a second after the first second, while no earlier
  // question is still out. It starts asking for the current progress text and returns the
  // question under way; the text (empty when there is none) is handed to its argument on the
  // loop's thread. Destroying the question ends it unanswered.
  using Answer = std::function<void(std::string)>;
  using Poll = std::function<std::unique_ptr<PendingExchange>(Answer)>;
  StatusLine(Loop& loop, std::string label, Poll poll = nullptr);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Whether this line is drawn at all (see StatusLineEnabled).
  bool active() const { return timer_ != nullptr; }
  // Sets the progress text; on the loop's thread.
  void Update(std::string progress);

 private:
  void Arm();
  void Tick();
  void Redraw();
  void Draw(const std::string& text);

  const std::string label_;
  const Poll poll_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point next_poll_;
  std::string progress_;
  bool drawn_ = false;
  std::string shown_;  // the text on the line now
  std::unique_ptr<PendingExchange> question_;
  // A handler of the timer may run after the line has gone: it looks here first.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<boost::asio::steady_timer> timer_;  // null: not drawn
};
