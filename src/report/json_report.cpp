#include "json_report.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "clean_text.h"

namespace report {

namespace {

using nlohmann::ordered_json;

ordered_json TextOrNull(bool present, const std::string& text) {
  return present ? ordered_json(ValidUtf8(text)) : ordered_json(nullptr);
}

}  // namespace

std::string JsonSummary(const Report& report) {
  ordered_json images = ordered_json::array();
  for (const ImageResult& image : report.images) {
    ordered_json entry;
    entry["image"] = ValidUtf8(image.image);
    entry["verdict"] = VerdictName(image.verdict);
    entry["message"] = TextOrNull(image.verdict != Verdict::kPass, image.message);
    // Milliseconds, as in the JUnit report.
    entry["time"] = image.seconds ? ordered_json(std::round(*image.seconds * 1000) / 1000)
                                  : ordered_json(nullptr);
    images.push_back(std::move(entry));
  }
  ordered_json doc;
  doc["package"] = ValidUtf8(report.package);
  doc["images"] = std::move(images);
  doc["result"] = VerdictName(report.result);
  doc["problem"] = TextOrNull(report.result == Verdict::kError, report.problem);
  doc["timed"] = report.timed;
  // Every text is valid UTF-8 already; the handler is there so that dump() cannot throw.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace report
