// Fuzzes the option parser and the help screen: the input is an argument vector whose elements
// are separated by NUL bytes, the first being the program's path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) argv.push_back(current);
  const std::vector<std::string> arguments(argv.empty() ? argv.end() : argv.begin() + 1,
                                           argv.end());
  const ParseOutcome outcome = ParseOptions(arguments);
  const std::string app = AppName(argv);
  if (HelpScreen(app).find(app) == std::string::npos) __builtin_trap();
  (void)HelpCommandHelp(app);
  if (outcome.error && outcome.error.message().empty()) __builtin_trap();
  for (const auto& arg : outcome.args) (void)IsHelpCommand(arg);
  return 0;
}
