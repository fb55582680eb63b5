// How long the daemon may say nothing before a wait on it fails. Every limit on a request or a
// stream is a limit on silence (no byte received, or none sent, for that long), never on the
// length of the whole exchange: a long upload or a slow reply that keeps moving goes on.
#pragma once

#include <chrono>

#include "daemon_address.h"
#include "error.h"

// KESTRUNE_SILENCE_SECONDS, a whole number of seconds from 2 up; 60 when unset or not such a
// number. Read once per process.
std::chrono::seconds SilenceLimit();

// The timeout of the daemon's long poll, half the silence limit: a daemon at work answers
// within it, and is asked again.
std::chrono::seconds LongPollTimeout();

// "no answer from the daemon at ADDRESS for N s", of kind kNoAnswer.
Error NoAnswer(const DaemonAddress& daemon, std::chrono::seconds silence);
