#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Prints the figures of the tool as a whole against fake-incusd, working in `dir`. False when a
// step failed (the reason is printed).
bool MeasureWholeRun(int report_fd, const std::string& dir, uint64_t capture_mib,
                     const std::vector<uint64_t>& push_mib);
