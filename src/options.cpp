/*
 * Turns the command line into option values and leftover arguments, and builds the two help texts.
 * ParseOptions walks the arguments once from left to right and returns at the first usage error,
 * carried in the outcome. The help screen takes its options from OptionTable, but the parser
 * compares the names itself, so adding or renaming an option means changing both.
 */
#include "options.h"

#include <array>

#include "console.h"

namespace {

constexpr std::string_view kUsageText = "A new cli application";
constexpr std::string_view kHelpCommandText = "Shows a list of commands or help for one command";
constexpr std::string_view kIndent = "   ";

// One option as the help screen lists it.
struct OptionInfo {
  std::vector<std::string_view> names;
  bool takesValue;
  std::string_view help;
};

const std::array<OptionInfo, 3>& OptionTable() {
  static const std::array<OptionInfo, 3> table = {{
      {{"package"}, true, ".deb or .rpm file for upgrade testing"},
      {{"image"}, true, "optional, run with specific image"},
      {{"help", "h"}, false, "show help"},
  }};
  return table;
}

// "--package value", "--help, -h": each name with one dash for a single letter, two otherwise.
std::string NamesEntry(const OptionInfo& option) {
  std::string entry;
  for (std::string_view name : option.names) {
    if (!entry.empty()) entry += ", ";
    entry += name.size() == 1 ? "-" : "--";
    entry += name;
  }
  if (option.takesValue) entry += " value";
  return entry;
}

// The accepted truth values of a switch given in the "=" form.
std::optional<bool> ParseBool(std::string_view text) {
  // Only these exact spellings count: "tRUE", "yes" or an empty text gives nullopt, which
  // ParseOptions reports as a usage error.
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

std::string Dashed(std::string_view name) { return "-" + std::string(name); }

}  // namespace

ParseOutcome ParseOptions(const std::vector<std::string>& arguments) {
  ParseOutcome out;
  // Returns a copy of the outcome so far: options parsed before the error stay set, while args is
  // still empty because it is filled only at the end.
  auto fail = [&out](std::string message) {
    out.error = Error::New(std::move(message));
    return out;
  };
  bool longHelpGiven = false;
  bool shortHelpGiven = false;

  size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a positional argument, or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::optional<std::string> value;
    // Cuts at the first '=', so "--image=a=b" gives the value "a=b". "--package=" gives an empty
    // value that still counts as given, so the next argument is not consumed.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }

    if (name == "help" || name == "h") {
      // Without "=", the switch is on and leaves the next argument alone: in "--help false",
      // "false" ends the parsing as a positional argument.
      bool on = true;
      if (value) {
        const std::optional<bool> parsed = ParseBool(*value);
        if (!parsed) {
          return fail("invalid boolean value " + Quote(*value) + " for " + Dashed(name) +
                      ": parse error");
        }
        on = *parsed;
      }
      out.options.help = on;
      (name == "h" ? shortHelpGiven : longHelpGiven) = true;
      continue;
    }

    if (name != "package" && name != "image") {
      return fail("flag provided but not defined: " + Dashed(name));
    }
    if (!value) {
      if (i + 1 >= arguments.size()) return fail("flag needs an argument: " + Dashed(name));
      // The increment steps over the value, so the loop goes on after it: "--package --image x"
      // sets package to "--image", and "x" ends the options.
      value = arguments[++i];  // taken as the value even when it starts with a dash
    }
    if (name == "package") {
      out.options.package = std::move(*value);
    } else {
      out.options.image = std::move(*value);
    }
  }

  // Both names of the switch given, whatever their values, is a usage error.
  if (longHelpGiven && shortHelpGiven) return fail("Cannot use two forms of the same flag: h help");

  // Here i is the first argument not parsed, or the size when none is left, which makes args
  // empty. For "--image a -- b" it is 3, so args holds only "b".
  out.args.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  return out;
}

bool IsHelpCommand(std::string_view arg) { return arg == "help" || arg == "h"; }

std::string HelpScreen(std::string_view app) {
  const std::string appName(app);
  std::string text;
  text += "NAME:\n";
  text += std::string(kIndent) + appName + " - " + std::string(kUsageText) + "\n";
  text += "\nUSAGE:\n";
  text += std::string(kIndent) + appName +
          " [global options] command [command options] [arguments...]\n";
  text += "\nCOMMANDS:\n";
  text += std::string(kIndent) + "help, h  " + std::string(kHelpCommandText) + "\n";
  text += "\nGLOBAL OPTIONS:\n";

  // The longest entry sets the column: "--package value" has 15 characters, so each entry is
  // padded to 17 and the help texts line up.
  size_t width = 0;
  for (const OptionInfo& option : OptionTable()) width = std::max(width, NamesEntry(option).size());
  for (const OptionInfo& option : OptionTable()) {
    std::string entry = NamesEntry(option);
    entry.resize(width + 2, ' ');
    text += std::string(kIndent) + entry + std::string(option.help) + "\n";
  }
  return text;
}

std::string HelpCommandHelp(std::string_view app) {
  const std::string appName(app);
  std::string text;
  text += "NAME:\n";
  text += std::string(kIndent) + appName + " help - " + std::string(kHelpCommandText) + "\n";
  text += "\nUSAGE:\n";
  text += std::string(kIndent) + appName + " help [command]\n";
  text += "\nOPTIONS:\n";
  text += std::string(kIndent) + "--help, -h  show help\n";
  return text;
}
