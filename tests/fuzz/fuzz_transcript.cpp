// Fuzzes the transcript parser and both report writers: the input is a transcript, split into
// lines as they would arrive. Whatever it holds, a report made of it must be well-formed XML of
// allowed characters only, and JSON that a strict parser reads.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "clean_text.h"
#include "json_report.h"
#include "junit_report.h"
#include "transcript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte chooses whether the lines carry times.
  const bool timed = !text.empty() && (text[0] & 1);
  report::TranscriptParser parser(timed);
  report::Clock::time_point at{};
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const size_t length = newline == std::string_view::npos ? text.size() : newline + 1;
    at += std::chrono::milliseconds(1);
    (void)parser.Line(text.substr(0, length), at);
    text.remove_prefix(length);
  }
  Result<report::Report> parsed = parser.Finish(at);
  if (!parsed.ok()) {
    if (parsed.error().message().empty()) __builtin_trap();
    return 0;
  }
  const report::Report& result = *parsed;
  if ((result.result == report::Verdict::kError) == result.problem.empty()) __builtin_trap();

  const std::string xml = report::JunitXml(result);
  if (report::XmlText(xml) != xml) __builtin_trap();  // only characters that XML allows
  pugi::xml_document doc;
  if (!doc.load_string(xml.c_str())) __builtin_trap();
  size_t cases = 0;
  for (pugi::xml_node testcase : doc.child("testsuites").child("testsuite").children("testcase")) {
    (void)testcase;
    ++cases;
  }
  if (cases != result.images.size()) __builtin_trap();

  const std::string json = report::JsonSummary(result);
  const nlohmann::json summary = nlohmann::json::parse(json, nullptr, false);
  if (summary.is_discarded() || summary["images"].size() != result.images.size()) __builtin_trap();
  return 0;
}
