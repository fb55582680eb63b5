// The command line: option parsing, the help screen and the help command's short help.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// The values of the options as given on the command line.
struct Options {
  // `--package`; present (possibly empty) once given. The last value given wins.
  std::optional<std::string> package;
  // `--image`; empty when not given.
  std::string image;
  // `--help` / `-h`.
  bool help = false;
};

// What the parser made of the arguments.
struct ParseOutcome {
  Options options;
  // Everything after the end of option parsing, in order.
  std::vector<std::string> args;
  // A usage error; its message is what the user is shown.
  Error error;
};

// Parses `arguments` (the argument vector without the program's path). Options start with one
// or two dashes; parsing ends at the first argument that does not start with a dash, at a lone
// "-", and after "--" (which is dropped).
ParseOutcome ParseOptions(const std::vector<std::string>& arguments);

// Whether `arg` names the help command ("help" or its alias "h").
bool IsHelpCommand(std::string_view arg);

// The full help screen for application `app`.
std::string HelpScreen(std::string_view app);

// The help command's own short help (for the topics "help" and "h"): sections NAME, USAGE and
// OPTIONS laid out like the help screen's:
//   NAME:
//      <app> help - Shows a list of commands or help for one command
//
//   USAGE:
//      <app> help [command]
//
//   OPTIONS:
//      --help, -h  show help
std::string HelpCommandHelp(std::string_view app);
