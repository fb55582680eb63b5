// The report as a JSON summary, for scripts.
#pragma once

#include <string>

#include "transcript.h"

namespace report {

// The JSON document of `report`, valid UTF-8 (invalid bytes become U+FFFD), indented, with a
// final newline:
//   {"package": PACKAGE,
//    "images": [{"image": IMAGE, "verdict": "PASS"|"FAIL"|"ERROR", "message": TEXT or null,
//                "time": SECONDS or null}, ...],
//    "result": "PASS"|"FAIL"|"ERROR", "problem": TEXT or null, "timed": true|false}
// "message" is null for a pass; "problem" says why the result is ERROR and is null otherwise;
// "timed" says whether the times were measured: without, each "time" is null.
std::string JsonSummary(const Report& report);

}  // namespace report
