#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

// Text from the daemon or the command line, fit for one terminal line: control characters
// (escape sequences among them) become spaces.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    out += (b < 0x20 || b == 0x7f) ? ' ' : c;
  }
  return out;
}

// `text` cut to at most `columns` characters (counted as UTF-8 lead bytes), so that the line
// never wraps and the carriage return goes back to its start.
std::string FitWidth(const std::string& text, size_t columns) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++count > columns) return text.substr(0, i);
  }
  return text;
}

size_t Columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1;
  return 79;
}

void WriteAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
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
    if (key.size() < kSuffix.size() ||
        key.compare(key.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    std::string piece;
    if (value.is_string()) {
      piece = value.get<std::string>();
    } else if (!value.is_null()) {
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

StatusLine::StatusLine(std::string label, Poll poll)
    : label_(std::move(label)), poll_(std::move(poll)), start_(Clock::now()) {
  if (!label_.empty() && StatusLineEnabled()) ticker_ = std::thread([this] { Run(); });
}

StatusLine::~StatusLine() {
  if (!ticker_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  poll_cancel_.Cancel(Error::New("the wait has ended", ErrorKind::kInterrupted));
  ticker_.join();
  if (drawn_) WriteAll("\r\033[K");
}

void StatusLine::Update(std::string progress) {
  if (!ticker_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    if (progress == progress_) return;
    progress_ = std::move(progress);
  }
  changed_.notify_all();
}

void StatusLine::Run() {
  auto next_poll = start_ + std::chrono::seconds(1);
  std::unique_lock lock(mu_);
  while (!stop_) {
    const auto now = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
    if (elapsed.count() >= 1) {
      lock.unlock();
      // Asking the daemon and writing to the terminal happen without the lock, so that neither
      // holds up Update.
      std::string polled;
      if (poll_ && now >= next_poll) {
        polled = poll_(poll_cancel_);
        next_poll = Clock::now() + std::chrono::seconds(1);
      }
      lock.lock();
      if (stop_) return;
      if (!polled.empty()) progress_ = std::move(polled);
      const std::string text =
          progress_.empty() ? label_ + ": " + std::to_string(elapsed.count()) + " s" : progress_;
      lock.unlock();
      Draw(text);
      lock.lock();
    }
    // The next whole second of the elapsed time, or sooner when the progress changes.
    auto wake = start_ + (elapsed + std::chrono::seconds(1));
    if (poll_ && next_poll < wake) wake = next_poll;
    const std::string current = progress_;
    changed_.wait_until(lock, wake, [&] { return stop_ || progress_ != current; });
  }
}

void StatusLine::Draw(const std::string& text) {
  std::string line = FitWidth(text, Columns());
  if (drawn_ && line == shown_) return;
  WriteAll("\r" + line + "\033[K");
  shown_ = std::move(line);
  drawn_ = true;
}
