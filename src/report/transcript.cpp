/*
 * Reads a transcript as a state machine: Line() handles one line according to state_ and fills
 * report_, and Finish() turns the state in which the input ended into the run's result. Between
 * images Line() hands over to NextImage(), which decides what may follow there. The first error is
 * kept in error_ and returned from then on. Current() is the last entry of report_.images, so it
 * may be used only after an image was added. Finish() is to be called once, after the last line,
 * since it moves the report out.
 */
#include "transcript.h"

#include <cstdint>
#include <regex>
#include <utility>

#include "console.h"
#include "images.h"
#include "paths.h"
#include "transcript_markers.h"

namespace report {

namespace {

using transcript::kAllPass;
using transcript::kCouldNotRemove;
using transcript::kFail;
using transcript::kHeaderStart;
using transcript::kLeftBehind;
using transcript::kOnAllImages;
using transcript::kOnImage;
using transcript::kPass;
using transcript::kRemoveWith;
using transcript::kRemoving;
using transcript::kStartImage;

// The longest part of a line that an error message shows.
constexpr size_t kShownLine = 80;

// Takes off one newline at most. Code that must know whether the line was complete looks at the
// line itself, since the result no longer tells.
std::string_view WithoutNewline(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// `line` quoted for an error message, cut to its first kShownLine bytes.
std::string Shown(std::string_view line) {
  const std::string_view body = WithoutNewline(line);
  if (body.size() <= kShownLine) return Quote(body);
  return Quote(body.substr(0, kShownLine)) + "...";
}

Error NotATranscript(std::string_view why) {
  return Error::New("not a transcript of kestrune-upgrade-test: " + std::string(why));
}

bool IsInterruption(std::string_view message) {
  // Compiled on the first call and then reused. regex_match() needs the whole message to fit, so
  // an error message that merely contains these words stays a failure.
  static const std::regex kInterrupted(std::string(transcript::kInterruptedBy) + "SIG[A-Z]+");
  return std::regex_match(message.begin(), message.end(), kInterrupted);
}

// Writes one to four bytes by the size of `cp`: U+20AC gives 0xE2 0x82 0xAC. Nothing is checked
// here; Unquote() refuses surrogates and values above 0x10FFFF first.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The value of the `digits` hexadecimal digits at the start of `text`; nullopt when they are not.
std::optional<uint32_t> Hex(std::string_view text, size_t digits) {
  if (text.size() < digits) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  return value;
}

}  // namespace

std::string_view VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass:
      return "PASS";
    case Verdict::kFail:
      return "FAIL";
    case Verdict::kError:
      break;
  }
  return "ERROR";
}

int ExitStatus(const Report& report) {
  switch (report.result) {
    case Verdict::kPass:
      return 0;
    case Verdict::kFail:
      return 1;
    case Verdict::kError:
      break;
  }
  return 2;
}

// Walks the text once, copying plain bytes and decoding escapes, up to the first quote that is not
// escaped: `"a\tb" on x` gives a, a tab and b, and leaves ` on x` in `rest`. `rest` is written
// only on success, so the result must be looked at first.
std::optional<std::string> Unquote(std::string_view text, std::string_view* rest) {
  if (text.empty() || text[0] != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i < text.size() && text[i] != '"') {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    const char escape = text[i++];
    // The two strings run in parallel: the escape letter at an index of kSimple stands for the
    // byte at that index of kMeaning. For "n" that is index 5, the newline.
    static constexpr std::string_view kSimple = "\"\\abfnrtv";
    static constexpr std::string_view kMeaning = "\"\\\a\b\f\n\r\t\v";
    if (const size_t at = kSimple.find(escape); at != std::string_view::npos) {
      out += kMeaning[at];
      continue;
    }
    const size_t digits = escape == 'x' ? 2 : escape == 'u' ? 4 : escape == 'U' ? 8 : 0;
    const std::optional<uint32_t> value = digits ? Hex(text.substr(i), digits) : std::nullopt;
    if (!value) return std::nullopt;
    i += digits;
    if (escape == 'x') {
      out += static_cast<char>(*value);
    } else {
      if (*value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
      AppendUtf8(&out, *value);
    }
  }
  if (i == text.size()) return std::nullopt;
  *rest = text.substr(i + 1);
  return out;
}

TranscriptParser::TranscriptParser(bool timed) { report_.timed = timed; }

// Leaves state_ to the caller. last_line_ is where MissingImage() starts its time if no further
// image comes.
void TranscriptParser::EndImage(Verdict verdict, Clock::time_point at) {
  ImageResult& image = Current();
  image.verdict = verdict;
  if (report_.timed) image.seconds = std::chrono::duration<double>(at - started_).count();
  last_line_ = at;
}

bool TranscriptParser::SweepLine(std::string_view line) {
  const std::string_view body = WithoutNewline(line);
  if (!report_.images.empty() || !tests_images_) return false;
  if (!line.ends_with('\n')) {
    // The input may end inside such a line.
    return body.starts_with(kRemoving) || kRemoving.starts_with(body) ||
           body.starts_with(kCouldNotRemove) || kCouldNotRemove.starts_with(body);
  }
  // The size must exceed both markers together, so the name between them is not empty and the
  // markers cannot share bytes.
  if (body.starts_with(kRemoving) && body.ends_with(kLeftBehind) &&
      body.size() > kRemoving.size() + kLeftBehind.size()) {
    removing_ = std::string(
        body.substr(kRemoving.size(), body.size() - kRemoving.size() - kLeftBehind.size()));
    return true;
  }
  // Only the instance just named can have been left.
  if (!removing_.empty() &&
      body.starts_with(std::string(kCouldNotRemove) + removing_ + std::string(kRemoveWith))) {
    // Forgotten, so a second such line is accepted only after a new removal line.
    removing_.clear();
    return true;
  }
  return false;
}

Error TranscriptParser::NextImage(std::string_view line, Clock::time_point arrived) {
  const std::string_view body = WithoutNewline(line);
  const bool begun = !report_.images.empty();
  if (SweepLine(line)) {
    // A line cut off by the end of the input does not count as a removal. state_ stays kBetween,
    // so more such lines or the first image can follow.
    swept_ = swept_ || line.ends_with('\n');
    return Error();
  }
  const std::string after = begun    ? "after the verdict of " + Current().image
                            : swept_ ? std::string("after the removal of what killed runs left")
                                     : std::string("after its first line");
  if (body.starts_with(kStartImage) && line.ends_with('\n')) {
    const std::string_view name = body.substr(kStartImage.size());
    // A run for a named image has that one only, so a second start line is refused even if it
    // repeats the name.
    if (!tests_images_ || (named_ && begun)) {
      return NotATranscript(after + " comes " + Shown(line) + ", but the run has no more images");
    }
    if (named_ && name != *named_) {
      return NotATranscript(after + " comes " + Shown(line) + ", but the run's next image is " +
                            *named_);
    }
    ImageResult image;
    image.image = std::string(name);
    image.log = std::string(line);
    report_.images.push_back(std::move(image));
    started_ = arrived;
    state_ = State::kImage;
    return Error();
  }
  // This also holds for a whole final line that lacks only its newline, since a string starts with
  // itself. state_ stays kBetween, so Finish() calls such a transcript cut short, not passed.
  if (!line.ends_with('\n') && (body.starts_with(kStartImage) || kStartImage.starts_with(body) ||
                                kAllPass.starts_with(body))) {
    return Error();  // the input ends inside the next image's first line or the final line
  }
  if (!tests_images_) {
    // The run ends before its first image only when the package's type has no images.
    return Error::New("the run failed before its first image: " + Quote(WithoutNewline(line)));
  }
  if (body == kAllPass) {
    if (named_ && !begun) {
      return NotATranscript(after + " comes the final line, but the run's next image is " +
                            *named_);
    }
    if (!begun) return NotATranscript(after + " comes the final line, before any image");
    state_ = State::kAllPass;
    return Error();
  }
  return NotATranscript(after + " comes " + Shown(line));
}

// Adds an entry with the default verdict kError, so the list of images shows the break as well.
// Its time runs from last_line_, the arrival of the header or of the last verdict: with a verdict
// at 40 s and the end of the input at 55 s it gets 15 s.
void TranscriptParser::MissingImage(Clock::time_point ended) {
  const bool begun = !report_.images.empty();
  ImageResult missing;
  missing.image = "kestrune-upgrade-test";
  if (named_ && !begun) {
    missing.image = *named_;
    missing.message = "the transcript ends before the test of " + missing.image;
  } else if (named_) {
    missing.message = "the transcript ends before the final line";
  } else if (!begun) {
    missing.message = "the transcript ends before the first image";
  } else {
    missing.message = "the transcript ends before the next image or the final line";
  }
  if (report_.timed) missing.seconds = std::chrono::duration<double>(ended - last_line_).count();
  report_.images.push_back(std::move(missing));
}

Error TranscriptParser::Line(std::string_view line, Clock::time_point arrived) {
  if (error_) return error_;
  const std::string_view body = WithoutNewline(line);
  const auto fail = [this](Error err) {
    error_ = std::move(err);
    return error_;
  };
  switch (state_) {
    case State::kHeader: {
      std::string_view rest;
      std::optional<std::string> package;
      if (body.starts_with(kHeaderStart))
        package = Unquote(body.substr(kHeaderStart.size()), &rest);
      bool header = package && rest == kOnAllImages;
      // The package's extension decides whether a run on all images has images to test; a header
      // that names an image settles it by itself.
      if (header) tests_images_ = !ImagesFor(Extension(*package)).empty();
      if (package && rest.starts_with(kOnImage)) {
        std::string_view after;
        std::optional<std::string> image = Unquote(rest.substr(kOnImage.size()), &after);
        header = image && after.empty();
        if (header) {
          named_ = std::move(*image);
          tests_images_ = true;
        }
      }
      if (!header) return fail(NotATranscript("it begins with " + Shown(line)));
      report_.package = std::move(*package);
      last_line_ = arrived;
      state_ = State::kBetween;
      return Error();
    }
    case State::kAfterPass:
      if (!body.empty()) {
        return fail(NotATranscript("after the verdict of " + Current().image +
                                   " comes no empty line but " + Shown(line)));
      }
      state_ = State::kBetween;
      return Error();
    case State::kBetween:
      if (Error err = NextImage(line, arrived)) return fail(std::move(err));
      return Error();
    case State::kImage: {
      ImageResult& image = Current();
      image.log += line;
      // With size, end and start all checked, the line is exactly the marker followed by this
      // image's name. The size is taken from kPass alone, so kFail has to be equally long for its
      // branch to match. Other lines are just part of the log.
      if (body.size() == kPass.size() + image.image.size() && body.ends_with(image.image)) {
        if (body.starts_with(kPass)) {
          EndImage(Verdict::kPass, arrived);
          state_ = State::kAfterPass;
        } else if (body.starts_with(kFail)) {
          EndImage(Verdict::kFail, arrived);
          state_ = State::kAfterFail;
        }
      }
      return Error();
    }
    case State::kAfterFail:
      // No line leads out of this state: the message may hold empty lines or text like a verdict,
      // and only the end of the input completes it.
      failure_text_ += line;
      return Error();
    case State::kAllPass:
      return fail(NotATranscript("after its final line comes " + Shown(line)));
  }
  return Error();
}

Result<Report> TranscriptParser::Finish(Clock::time_point ended) {
  if (error_) return error_;
  const auto cutShort = [this](std::string problem) {
    report_.result = Verdict::kError;
    report_.problem = std::move(problem);
  };
  switch (state_) {
    case State::kHeader:
      // The first line either leaves kHeader or sets error_, so being here means that no line
      // came.
      return NotATranscript("the input is empty");
    case State::kBetween:
    case State::kAfterPass:
      if (report_.images.empty() && swept_) {
        cutShort(
            "the transcript ends after the removal of what killed runs left, before the first "
            "image");
      } else if (report_.images.empty()) {
        cutShort("the transcript ends after its first line, before the first image");
      } else {
        cutShort("the transcript ends after the verdict of " + Current().image +
                 ", before the next image or the final line");
      }
      // Must follow cutShort(): it adds an entry, after which Current() is the missing image and
      // no longer the last one that passed.
      MissingImage(ended);
      break;
    case State::kImage:
      EndImage(Verdict::kError, ended);
      Current().message = "the transcript ends before the verdict of " + Current().image;
      cutShort(Current().message);
      break;
    case State::kAfterFail: {
      ImageResult& image = Current();
      while (failure_text_.ends_with('\n')) failure_text_.pop_back();
      image.message = std::move(failure_text_);
      // A failed image is turned into an error when its message is missing or tells of an
      // interruption; ExitStatus() then gives 2 and not 1.
      if (image.message.empty()) {
        image.verdict = Verdict::kError;
        image.message = "the transcript ends after the FAIL line of " + image.image +
                        ", before the error's message";
        cutShort(image.message);
      } else if (IsInterruption(image.message)) {
        image.verdict = Verdict::kError;
        cutShort("the run was " + image.message);
      } else {
        report_.result = Verdict::kFail;
      }
      break;
    }
    case State::kAllPass:
      report_.result = Verdict::kPass;
      break;
  }
  return std::move(report_);
}

}  // namespace report
