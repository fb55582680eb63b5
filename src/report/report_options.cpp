/*
 * Turns the command line into a ReportOptions in one pass from left to right. An argument is tried
 * as the transcript first, then as a flag, then as an option with a file name, and the first one
 * that does not fit ends the parse with an error. SideBySideRun() reads only the environment and
 * the parser does not consult it, so no_times alone does not say whether times are left out.
 */
#include "report_options.h"

#include <cstdlib>
#include <utility>

namespace report {

Result<ReportOptions> ParseReportOptions(const std::vector<std::string>& arguments) {
  ReportOptions options;
  bool optionsEnded = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    // An empty argument counts as a transcript name. After "--" everything lands here, so "--
    // --json" names a transcript "--json".
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      if (options.transcript) {
        return Error::New("more than one transcript given: " + *options.transcript + ", " + arg);
      }
      options.transcript = arg;
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--no-times") {
      options.no_times = true;
      continue;
    }
    const size_t equals = arg.find('=');
    // Without "=" `equals` is npos and the name is the whole argument. Only the first "=" splits:
    // "--junit=a=b.xml" gives "--junit" and "a=b.xml".
    const std::string name = arg.substr(0, equals);
    std::optional<std::string>* target = name == "--junit"  ? &options.junit
                                         : name == "--json" ? &options.json
                                                            : nullptr;
    if (target == nullptr) return Error::New("unknown option " + name);
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      // Moves `i` on, so the loop does not read the file name again as an argument of its own.
      value = arguments[++i];
    } else {
      return Error::New("option " + name + " needs a file name");
    }
    if (value.empty()) return Error::New("option " + name + " needs a file name, not \"\"");
    // "-" often means standard output; a file of that name would be a surprise.
    if (value == "-") return Error::New("option " + name + " writes a file; \"-\" is not one");
    *target = std::move(value);
  }
  return options;
}

std::string Usage(std::string_view app) {
  const std::string name(app);
  return "usage: " + name + " [--junit FILE] [--json FILE] [--no-times] [TRANSCRIPT]\n" +
         "Reads a transcript of kestrune-upgrade-test (standard input when TRANSCRIPT is not\n"
         "given or is -) and writes it as JUnit XML and a JSON summary; with neither option it\n"
         "prints one line per image. Exit status: 0 all images passed, 1 an image failed,\n"
         "2 the run was interrupted or cut short, or the input is not such a transcript.\n"
         "The images' times are left out with --no-times, and when KESTRUNE_CONCURRENCY is set\n"
         "to a value other than 1.\n";
}

bool SideBySideRun() {
  // The text is compared, not a number: "01" gives true.
  const char* value = std::getenv("KESTRUNE_CONCURRENCY");
  return value != nullptr && *value != '\0' && std::string_view(value) != "1";
}

}  // namespace report
