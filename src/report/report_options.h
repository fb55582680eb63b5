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
  bool help = false;  // `--help` / `-h`
};

// Parses `arguments` (without the program's path): the options `--junit FILE` and `--json FILE`
// (also as `--junit=FILE`; the last one given wins), `--help` or `-h`, and at most one
// transcript. A lone "-" is the transcript on standard input (and no report's file name); "--"
// ends the options. The error is a usage error, to show with Usage().
Result<ReportOptions> ParseReportOptions(const std::vector<std::string>& arguments);

// The usage text for program `app`, several lines ending in a newline.
std::string Usage(std::string_view app);

}  // namespace report
