// Fresh names for test containers, made from random version-4 UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "error.h"

// Fills `bytes` completely with random bytes, or fails.
using RandomSource = std::function<Error(std::span<uint8_t> bytes)>;

// The operating system's cryptographic random source (getrandom(2)).
Error SystemRandom(std::span<uint8_t> bytes);

// The canonical text of the version-4 UUID made from `bytes` (version and variant bits set):
// lowercase hexadecimal in groups 8-4-4-4-12 joined by "-".
std::string UuidText(std::array<uint8_t, 16> bytes);

// A new random UUID's canonical text; 16 bytes are drawn from `source`.
Result<std::string> NewUuid(const RandomSource& source = SystemRandom);

// "kestrune-test-" and the first 8 characters of a new random UUID's canonical text.
Result<std::string> NewContainerName(const RandomSource& source = SystemRandom);
