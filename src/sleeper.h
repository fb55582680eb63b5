// The pauses between network probes of a new container, the one sleep of the tool that a test
// replaces. (The teardown's pauses between removals wait on the teardown's token, and the Incus
// access's pauses while an operation ends on its connection's loop; both end at a cancel too.)
#pragma once

#include <functional>

// Blocks the calling thread for `seconds` seconds (nothing for zero or less), or calls the
// sleeper that a test has put in place instead.
void SleepSeconds(int seconds);

// Puts `sleeper` in place of the real sleep and returns the one it replaces, so that a test can
// record the pauses and restore the previous sleeper afterwards. An empty function restores the
// real sleep.
std::function<void(int)> SetSleeperForTesting(std::function<void(int)> sleeper);
