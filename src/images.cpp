#include "images.h"

#include <cstdlib>

#include "build_settings.h"
#include "console.h"

namespace {

bool IsSeparator(char c) {
  return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '/';
}

}  // namespace

const std::vector<std::string>& ImagesFor(std::string_view extension) {
  static const std::vector<std::string> imagesDEB = SplitImageList(settings::kImagesDeb);
  static const std::vector<std::string> imagesRPM = SplitImageList(settings::kImagesRpm);
  static const std::vector<std::string> none;
  if (extension == ".deb") return imagesDEB;
  if (extension == ".rpm") return imagesRPM;
  return none;
}

std::vector<std::string> SplitImageList(std::string_view list) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at < list.size()) {
    if (IsSeparator(list[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < list.size() && !IsSeparator(list[end])) ++end;
    names.emplace_back(list.substr(at, end - at));
    at = end;
  }
  return names;
}

bool IsImageName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!IsNameCharacter(c)) return false;
  }
  return true;
}

Result<std::vector<std::string>> ImagesFromEnvironment() {
  const char* value = std::getenv(kImagesVariable);
  if (value == nullptr || *value == '\0') return std::vector<std::string>();
  return ParseImagesSetting(value);
}

Result<std::vector<std::string>> ParseImagesSetting(std::string_view value) {
  const std::string setting = std::string(kImagesVariable) + ": ";
  std::vector<std::string> names = SplitImageList(value);
  if (names.empty()) return Error::New(setting + "no image names in " + Quote(value));
  for (const std::string& name : names) {
    if (!IsImageName(name)) return Error::New(setting + Quote(name) + " is not an image name");
  }
  return names;
}
