// The time limits under which a command runs in an instance; its output is collected in a
// BytesBuffer (command_result.h).
#pragma once

#include "command_result.h"

// Seconds a command may run inside an instance before the time-limit utility asks it to end,
// and the grace after which it is killed.
inline constexpr int timeout = 120;
inline constexpr int killTimeout = 5;
