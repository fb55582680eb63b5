// The tool's own lines in its transcript (standard output), as kestrune-upgrade-test writes them
// and kestrune-upgrade-report reads them back: one place for the format that both sides keep to.
// Everything else in a transcript is the output of the containers' commands, as it came.
//
//   test package "FILE" on image "IMAGE"          (or: ... on all applicable images)
//   removing NAME, left behind by an earlier run that was killed
//                                                  before the first image, for each such instance
//   starting test with IMAGE                       an image's section begins
//   creating NAME with REMOTE:ALIAS                the steps on its container ...
//   starting NAME
//   $ COMMAND WORDS                                a command, then its output on failure
//   waiting for network, sleeping for N second(s)
//   cp SOURCE NAME/DESTINATION
//   stopping NAME
//   deleting NAME
//   could not remove NAME; remove it with: COMMAND
//   kept NAME for inspection; remove it with: COMMAND     (a failed test's container, on request)
//   *** PASS: IMAGE                                ... and its verdict: a PASS and an empty line,
//   *** FAIL: IMAGE                                or a FAIL and the error's message, which ends
//   MESSAGE                                        the run ("interrupted by SIGINT" for a signal)
//   *** ALL TESTS PASS ***                         after the last image's PASS
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "console.h"

namespace transcript {

inline constexpr std::string_view kHeaderStart = "test package ";
inline constexpr std::string_view kOnImage = " on image ";
inline constexpr std::string_view kOnAllImages = " on all applicable images";
inline constexpr std::string_view kStartImage = "starting test with ";
inline constexpr std::string_view kPass = "*** PASS: ";
inline constexpr std::string_view kFail = "*** FAIL: ";
inline constexpr std::string_view kAllPass = "*** ALL TESTS PASS ***";
// The message of a run that a signal ended, followed by the signal's name ("SIGINT").
inline constexpr std::string_view kInterruptedBy = "interrupted by ";

inline constexpr std::string_view kCreating = "creating ";
inline constexpr std::string_view kStarting = "starting ";
inline constexpr std::string_view kStopping = "stopping ";
inline constexpr std::string_view kDeleting = "deleting ";
inline constexpr std::string_view kCommand = "$ ";
inline constexpr std::string_view kCopy = "cp ";
inline constexpr std::string_view kNetworkPause = "waiting for network, sleeping for ";
inline constexpr std::string_view kCouldNotRemove = "could not remove ";
inline constexpr std::string_view kKept = "kept ";
inline constexpr std::string_view kKeptFor = " for inspection";
inline constexpr std::string_view kRemoveWith = "; remove it with: ";
inline constexpr std::string_view kRemoving = "removing ";
inline constexpr std::string_view kLeftBehind = ", left behind by an earlier run that was killed";

namespace internal {
inline std::string Join(std::initializer_list<std::string_view> parts) {
  std::string line;
  for (std::string_view part : parts) line += part;
  return line;
}
}  // namespace internal

// The lines, each with its newline.
inline std::string HeaderLine(std::string_view package) {
  return internal::Join({kHeaderStart, Quote(package), kOnAllImages, "\n"});
}
inline std::string HeaderLine(std::string_view package, std::string_view image) {
  return internal::Join({kHeaderStart, Quote(package), kOnImage, Quote(image), "\n"});
}
inline std::string StartImageLine(std::string_view image) {
  return internal::Join({kStartImage, image, "\n"});
}
// The PASS line and the empty line after it.
inline std::string PassLines(std::string_view image) {
  return internal::Join({kPass, image, "\n\n"});
}
inline std::string FailLine(std::string_view image) { return internal::Join({kFail, image, "\n"}); }
inline std::string AllPassLine() { return internal::Join({kAllPass, "\n"}); }

inline std::string CreatingLine(std::string_view name, std::string_view remote,
                                std::string_view alias) {
  return internal::Join({kCreating, name, " with ", remote, ":", alias, "\n"});
}
inline std::string StartingLine(std::string_view name) {
  return internal::Join({kStarting, name, "\n"});
}
inline std::string StoppingLine(std::string_view name) {
  return internal::Join({kStopping, name, "\n"});
}
inline std::string DeletingLine(std::string_view name) {
  return internal::Join({kDeleting, name, "\n"});
}
// `command_line`: the command's words joined by single spaces.
inline std::string CommandLine(std::string_view command_line) {
  return internal::Join({kCommand, command_line, "\n"});
}
inline std::string CopyLine(std::string_view source, std::string_view name,
                            std::string_view destination) {
  return internal::Join({kCopy, source, " ", name, destination, "\n"});
}
inline std::string NetworkPauseLine(int seconds) {
  return internal::Join({kNetworkPause, std::to_string(seconds), " second(s)\n"});
}
// `remove_command`: the command that removes the instance by hand.
inline std::string CouldNotRemoveLine(std::string_view name, std::string_view remove_command) {
  return internal::Join({kCouldNotRemove, name, kRemoveWith, remove_command, "\n"});
}
inline std::string KeptLine(std::string_view name, std::string_view remove_command) {
  return internal::Join({kKept, name, kKeptFor, kRemoveWith, remove_command, "\n"});
}
inline std::string RemovingLine(std::string_view name) {
  return internal::Join({kRemoving, name, kLeftBehind, "\n"});
}

}  // namespace transcript
