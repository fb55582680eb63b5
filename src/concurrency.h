// How many images are tested at once: KESTRUNE_CONCURRENCY, a number from 1 to 16 written
// without leading zeros; unset or empty, 1.
#pragma once

#include <string_view>

#include "error.h"

constexpr int kMaxConcurrency = 16;

// The setting's value, or why it is not one.
Result<int> ConcurrencyFromEnvironment();
// The same for the text `value`.
Result<int> ParseConcurrency(std::string_view value);
