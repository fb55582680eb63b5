// The command line of kestrune-upgrade-report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace report {

struct ReportOptions {
  std::optional<std::string> junit;  // `--junit FILE`
  std::optional<std::string> json;   // `--json FILE`
  // The transcript's file; unset, or "-", for standard input.
  std::optional<std::string> transcript;
  bool help = false;      // `--help` / `-h`
  bool no_times = false;  // `--no-times`: the images' times are left out
};

// Parses `arguments` (without the program's path): the options `--junit FILE` and `--json FILE`
// (also as `--junit=FILE`; the last one given wins), `--no-times`, `--help` or `-h`, and at most
// one transcript. A lone "-" is the transcript on standard input (and no report's file name); "--"
// ends the options. The error is a usage error, to show with Usage().
Result<ReportOptions> ParseReportOptions(const std::vector<std::string>& arguments);

// The usage text for program `app`, several lines ending in a newline.
std::string Usage(std::string_view app);

// Whether the run that wrote the transcript tested images side by side, as this environment
// says: KESTRUNE_CONCURRENCY is set to a value other than 1. Its sections then do not arrive
// when they are run, and their times would be false.
bool SideBySideRun();

}  // namespace report
