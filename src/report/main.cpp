// The entry of kestrune-upgrade-report: reads a transcript of kestrune-upgrade-test and writes
// it as JUnit XML and a JSON summary, or prints one line per image.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "clean_text.h"
#include "console.h"
#include "error.h"
#include "hold_signals.h"
#include "json_report.h"
#include "junit_report.h"
#include "read_transcript.h"
#include "report_file.h"
#include "report_options.h"
#include "transcript.h"

namespace {

constexpr const char* kApp = "kestrune-upgrade-report";

// The exit status when there is no outcome to give: a usage error, unreadable input, a report
// that cannot be written; the same as for a text that is not a transcript.
constexpr int kNoOutcome = 2;

void PrintError(const std::string& message) {
  const std::string line = std::string(kApp) + ": " + message + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// "IMAGE VERDICT[ SECONDS s][: MESSAGE]"
std::string SummaryLine(const report::ImageResult& image) {
  std::string line = report::TerminalLine(image.image) + " ";
  line += report::VerdictName(image.verdict);
  if (image.seconds) line += " " + report::Seconds(*image.seconds) + " s";
  if (!image.message.empty()) line += ": " + report::TerminalLine(image.message);
  return line + "\n";
}

// Writes the reports asked for, each whole or not at all.
Error WriteReports(const report::ReportOptions& options, const report::Report& result) {
  std::vector<report::PendingFile> files;
  if (options.junit) {
    Result<report::PendingFile> file =
        report::PendingFile::Write(*options.junit, report::JunitXml(result));
    if (!file.ok()) return file.error();
    files.push_back(std::move(file).value());
  }
  if (options.json) {
    Result<report::PendingFile> file =
        report::PendingFile::Write(*options.json, report::JsonSummary(result));
    if (!file.ok()) return file.error();
    files.push_back(std::move(file).value());
  }
  for (report::PendingFile& file : files) {
    if (Error err = file.Commit()) return err;
  }
  return Error();
}

int Run(const std::vector<std::string>& arguments) {
  Result<report::ReportOptions> parsed = report::ParseReportOptions(arguments);
  if (!parsed.ok()) {
    PrintError(parsed.error().message());
    std::fputs(report::Usage(kApp).c_str(), stderr);
    return kNoOutcome;
  }
  const report::ReportOptions& options = *parsed;
  if (options.help) {
    Print(report::Usage(kApp));
    return 0;
  }

  report::HoldSignals();
  int fd = STDIN_FILENO;
  std::string name = "standard input";
  if (options.transcript && *options.transcript != "-") {
    name = *options.transcript;
    fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      PrintError("cannot open " + name + ": " + ErrnoText(errno));
      return kNoOutcome;
    }
  }
  const bool timed = !options.no_times && !report::SideBySideRun();
  Result<report::Report> read = report::ReadTranscript(fd, name, timed);
  if (fd != STDIN_FILENO) close(fd);
  if (!read.ok()) {
    PrintError(read.error().message());
    return kNoOutcome;
  }
  const report::Report& result = *read;

  if (Error err = WriteReports(options, result)) {
    PrintError(err.message());
    return kNoOutcome;
  }
  if (!options.junit && !options.json) {
    for (const report::ImageResult& image : result.images) Print(SummaryLine(image));
  }
  if (result.result == report::Verdict::kError) PrintError(report::TerminalLine(result.problem));
  return report::ExitStatus(result);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const std::exception& e) {
    PrintError(std::string("internal error: ") + e.what());
  } catch (...) {
    PrintError("internal error");
  }
  return kNoOutcome;
}
