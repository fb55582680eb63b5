/*
 * Turns a parsed report into JUnit XML by building a pugixml tree and saving it to a string. The
 * counts are taken once, up front, and written to both the root and its single suite, which
 * therefore agree. Text from the transcript passes through XmlText before it enters the tree, and
 * pugixml copies it, so the temporary strings may go at once.
 */
#include "junit_report.h"

#include <cstdio>
#include <pugixml.hpp>
#include <sstream>

#include "clean_text.h"

namespace report {

namespace {

constexpr const char* kTool = "kestrune-upgrade-test";

struct Counts {
  size_t failures = 0;
  size_t errors = 0;
  double seconds = 0;
};

Counts Count(const Report& report) {
  Counts counts;
  for (const ImageResult& image : report.images) {
    counts.failures += image.verdict == Verdict::kFail ? 1 : 0;
    counts.errors += image.verdict == Verdict::kError ? 1 : 0;
    // An image without a time adds 0. The sum is rounded only when it is written, so two images of
    // 0.0004 s show "0.000" each but "0.001" in the totals.
    counts.seconds += image.seconds.value_or(0);
  }
  return counts;
}

void SetText(pugi::xml_attribute attribute, std::string_view text) {
  attribute.set_value(XmlText(text).c_str());
}

// The attributes that a suite and the document's root both carry.
void Totals(pugi::xml_node node, const Report& report, const Counts& counts) {
  // The count includes the entry that the parser adds for a test that did not come: two passes and
  // a missing third give tests="3" errors="1".
  node.append_attribute("tests").set_value(static_cast<unsigned long long>(report.images.size()));
  node.append_attribute("failures").set_value(static_cast<unsigned long long>(counts.failures));
  node.append_attribute("errors").set_value(static_cast<unsigned long long>(counts.errors));
  if (report.timed) node.append_attribute("time").set_value(Seconds(counts.seconds).c_str());
}

void AppendText(pugi::xml_node parent, const char* name, std::string_view text) {
  parent.append_child(name).append_child(pugi::node_pcdata).set_value(XmlText(text).c_str());
}

}  // namespace

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

std::string JunitXml(const Report& report) {
  const Counts counts = Count(report);
  pugi::xml_document doc;
  // The declaration has to be the document's first child, so it is appended before the root
  // element.
  pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version").set_value("1.0");
  declaration.append_attribute("encoding").set_value("UTF-8");

  pugi::xml_node suites = doc.append_child("testsuites");
  suites.append_attribute("name").set_value(kTool);
  Totals(suites, report, counts);

  pugi::xml_node suite = suites.append_child("testsuite");
  SetText(suite.append_attribute("name"), report.package);
  Totals(suite, report, counts);

  for (const ImageResult& image : report.images) {
    pugi::xml_node testcase = suite.append_child("testcase");
    SetText(testcase.append_attribute("name"), image.image);
    testcase.append_attribute("classname").set_value(kTool);
    if (image.seconds) testcase.append_attribute("time").set_value(Seconds(*image.seconds).c_str());
    if (image.verdict != Verdict::kPass) {
      const bool failed = image.verdict == Verdict::kFail;
      pugi::xml_node problem = testcase.append_child(failed ? "failure" : "error");
      SetText(problem.append_attribute("message"), image.message);
      problem.append_attribute("type").set_value(failed ? "FAIL" : "ERROR");
      problem.append_child(pugi::node_pcdata).set_value(XmlText(image.message).c_str());
    }
    // An entry for a missing test has an empty log and still gets this element.
    AppendText(testcase, "system-out", image.log);
  }
  if (report.result == Verdict::kError) AppendText(suite, "system-err", report.problem);

  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

}  // namespace report
