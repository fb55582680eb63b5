/*
 * Cuts names out of paths by text alone, without asking the file system.
 */
#include "paths.h"

std::string AppName(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return "kestrune-upgrade-test";
  std::string_view path = argv[0];
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of slashes only has been cut to "/"; going on would leave an empty name.
  if (path == "/") return "/";
  if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

std::string FinalElement(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string_view Extension(std::string_view path) {
  // i is one past the character examined, so the unsigned index cannot wrap below 0.
  for (size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}
