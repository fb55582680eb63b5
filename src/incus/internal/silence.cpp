#include "silence.h"

#include <cstdlib>
#include <string>

std::chrono::seconds SilenceLimit() {
  static const std::chrono::seconds limit = [] {
    constexpr std::chrono::seconds kDefault{60};
    const char* text = std::getenv("KESTRUNE_SILENCE_SECONDS");
    if (!text || *text == '\0') return kDefault;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 2 || value > 86400) return kDefault;
    return std::chrono::seconds(value);
  }();
  return limit;
}

std::chrono::seconds LongPollTimeout() { return SilenceLimit() / 2; }

Error NoAnswer(const DaemonAddress& daemon, std::chrono::seconds silence) {
  return Error::New("no answer from the daemon at " + daemon.label() + " for " +
                        std::to_string(silence.count()) + " s",
                    ErrorKind::kNoAnswer);
}
