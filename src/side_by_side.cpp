#include "side_by_side.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "console.h"
#include "held_output.h"
#include "interrupt.h"
#include "status_board.h"
#include "transcript_markers.h"

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// What a failed image tells the images after it that are still under test.
Error CutShort() { return Error::New("stopped: an earlier image failed", ErrorKind::kInterrupted); }

// One image under test.
struct Slot {
  std::string image;
  interrupt::ImageToken token;  // made before the thread: linked to the run's token
  HeldOutput held;              // its section, until it is shown
  // How the lines start that tell of its container left behind: one that could not be removed,
  // and one kept on request.
  std::string could_not_remove;
  std::string kept;
  std::string removals;  // those lines
  bool started = false;
  bool done = false;
  Error outcome;
  std::thread thread;
};

class Board {
 public:
  Board(const std::vector<std::string>& images, int concurrency)
      : concurrency_(static_cast<size_t>(concurrency)) {
    for (const std::string& image : images) {
      slots_.push_back(std::make_unique<Slot>());
      slots_.back()->image = image;
    }
  }

  Error Run(const ImageTest& test, std::string* removals) {
    // Read here, outside the board's lock: the run's token is cancelled under locks of its own.
    const CancelToken run = interrupt::RunToken();
    std::unique_lock lock(mu_);
    for (;;) {
      advance();
      if (head_ >= slots_.size() || head_ == stop_) break;
      while (next_ < slots_.size() && next_ < stop_ && inFlight() < concurrency_ &&
             !run.cancelled()) {
        start(next_++, test);
      }
      if (inFlight() == 0) break;  // a signal came before the head image was started
      changed_.wait(lock);
    }
    // The images after the one that ends the run are never shown.
    if (stop_ == kNone) stop_ = head_;
    cutShortAfter(stop_);
    lock.unlock();
    for (auto& slot : slots_) {
      if (slot->thread.joinable()) slot->thread.join();
    }
    lock.lock();
    for (size_t i = stop_ + 1; i < slots_.size(); ++i) *removals += slots_[i]->removals;
    return stop_ < slots_.size() ? slots_[stop_]->outcome : Error();
  }

 private:
  size_t inFlight() const {
    size_t n = 0;
    for (const auto& slot : slots_) n += slot->started && !slot->done ? 1 : 0;
    return n;
  }

  // Moves the shown section past the images that have ended, up to the one that ends the run.
  void advance() {
    while (head_ < slots_.size() && slots_[head_]->done && head_ != stop_) {
      ++head_;
      if (head_ < slots_.size()) {
        HeldOutput& held = slots_[head_]->held;
        status::AroundStdout([&held] { held.Drain(WriteStdout); });
      }
    }
  }

  void start(size_t i, const ImageTest& test) {
    Slot& slot = *slots_[i];
    slot.started = true;
    slot.thread = std::thread([this, i, &slot, &test] {
      const interrupt::ThreadRunToken token(slot.token.token());
      const status::ImageScope shown(i, slot.image);
      Error outcome;
      {
        const ThreadConsoleSink sink([this, i](std::string_view text) { write(i, text); });
        try {
          outcome = test(slot.image, [this, i](const std::string& name) {
            const std::lock_guard guard(mu_);
            slots_[i]->could_not_remove = transcript::internal::Join(
                {transcript::kCouldNotRemove, name, transcript::kRemoveWith});
            slots_[i]->kept =
                transcript::internal::Join({transcript::kKept, name, transcript::kKeptFor});
          });
        } catch (const std::exception& e) {
          outcome = Error::New(std::string("internal error: ") + e.what());
        } catch (...) {
          outcome = Error::New("internal error");
        }
      }
      finish(i, std::move(outcome));
    });
  }

  void write(size_t i, std::string_view text) {
    const std::lock_guard guard(mu_);
    Slot& slot = *slots_[i];
    const auto starts = [text](const std::string& start) {
      return !start.empty() && text.substr(0, start.size()) == start;
    };
    if (starts(slot.could_not_remove) || starts(slot.kept)) slot.removals.append(text);
    if (i == head_) {
      status::AroundStdout([text] { WriteStdout(text); });
    } else if (stop_ == kNone || i < stop_) {
      slot.held.Append(text);
    }
  }

  void finish(size_t i, Error outcome) {
    const std::lock_guard guard(mu_);
    Slot& slot = *slots_[i];
    slot.done = true;
    const bool failed = static_cast<bool>(outcome);
    slot.outcome = std::move(outcome);
    if (failed && i < stop_) {
      stop_ = i;
      cutShortAfter(i);
    }
    changed_.notify_all();
  }

  // Ends the images after `i` that are still under test; what they held is dropped.
  void cutShortAfter(size_t i) {
    for (size_t j = i + 1; j < slots_.size(); ++j) {
      Slot& slot = *slots_[j];
      if (slot.started && !slot.done) slot.token.token().Cancel(CutShort());
      slot.held.Drain([](std::string_view) {});
    }
  }

  const size_t concurrency_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t head_ = 0;      // the image whose section is shown
  size_t next_ = 0;      // the next image to start
  size_t stop_ = kNone;  // the first failing image in list order
};

}  // namespace

Error TestSideBySide(const std::vector<std::string>& images, int concurrency, const ImageTest& test,
                     std::string* removals) {
  Board board(images, concurrency);
  return board.Run(test, removals);
}
