#include "progress.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "status_board.h"

namespace {

using Clock = std::chrono::steady_clock;

// Text from the daemon or the command line, fit for one terminal line: control characters
// (escape sequences among them) become spaces.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text survives; tested as a signed char they
    // would be negative and count as control characters.
    out += (b < 0x20 || b == 0x7f) ? ' ' : c;
  }
  return out;
}

}  // namespace

bool StatusLineEnabled() {
  static const bool enabled = [] {
    const char* term = std::getenv("TERM");
    return ::isatty(STDERR_FILENO) == 1 && !(term && std::strcmp(term, "dumb") == 0);
  }();
  return enabled;
}

std::string ProgressText(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return "";
  static constexpr std::string_view kSuffix = "_progress";
  std::string text;
  for (const auto& [key, value] : metadata.items()) {
    // The size test comes first: the subtraction below would wrap for a shorter key.
    if (key.size() < kSuffix.size() ||
        key.compare(key.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    std::string piece;
    if (value.is_string()) {
      piece = value.get<std::string>();
    } else if (!value.is_null()) {
      // Invalid UTF-8 is replaced; the default handler would throw.
      piece = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (piece.empty()) continue;
    if (!text.empty()) text += ", ";
    text += Printable(piece);
  }
  return text;
}

std::string CommandLabel(const std::vector<std::string>& command) {
  std::string label;
  for (size_t i = 0; i < command.size() && i < 3; ++i) {
    if (i > 0 && (command[i].empty() || command[i][0] == '-')) break;
    if (i > 0) label += ' ';
    label += Printable(command[i]);
  }
  return label;
}

StatusLine::StatusLine(Loop& loop, std::string label, Poll poll)
    : label_(std::move(label)),
      poll_(std::move(poll)),
      start_(Clock::now()),
      next_poll_(start_ + std::chrono::seconds(1)) {
  if (label_.empty() || !StatusLineEnabled()) return;
  timer_ = std::make_unique<boost::asio::steady_timer>(loop.context());
  Arm();
}

StatusLine::~StatusLine() {
  if (!timer_) return;
  *alive_ = false;
  question_.reset();
  timer_->cancel();
  if (!drawn_) return;
  if (status::Shared()) {
    status::Show("");
  } else {
    status::WriteStderr("\r\033[K");
  }
}

void StatusLine::Update(std::string progress) {
  if (!timer_ || progress == progress_) return;
  progress_ = std::move(progress);
  if (Clock::now() - start_ >= std::chrono::seconds(1)) Redraw();
}

void StatusLine::Arm() {
  // The next whole second of the elapsed time.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_);
  // Counted from the start, so late ticks do not add up: a tick at 3.2 s sets the next for 4 s.
  timer_->expires_at(start_ + elapsed + std::chrono::seconds(1));
  timer_->async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (!*alive || ec) return;
    Tick();
  });
}

void StatusLine::Tick() {
  const auto now = Clock::now();
  if (poll_ && !question_ && now >= next_poll_) {
    question_ = poll_([this](std::string polled) {
      // Called on the loop's thread, and never once the line has gone.
      next_poll_ = Clock::now() + std::chrono::seconds(1);
      if (!polled.empty()) progress_ = std::move(polled);
      Redraw();
      // Lets a later tick ask again.
      question_.reset();
    });
  }
  Redraw();
  Arm();
}

void StatusLine::Redraw() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_);
  Draw(progress_.empty() ? label_ + ": " + std::to_string(elapsed.count()) + " s" : progress_);
}

void StatusLine::Draw(const std::string& text) {
  // Beside other images, the line is shared: it is fitted whole.
  const bool shared = status::Shared();
  std::string line = shared ? text : status::FitWidth(text, status::Columns());
  if (drawn_ && line == shown_) return;
  if (shared) {
    status::Show(line);
  } else {
    status::WriteStderr("\r" + line + "\033[K");
  }
  shown_ = std::move(line);
  drawn_ = true;
}
