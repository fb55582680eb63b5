// The images a package is tested on when none is chosen, by the package file's type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The images for a package whose file name ends in `extension` (".deb", ".rpm"), in testing
// order; empty for any other type.
const std::vector<std::string>& ImagesFor(std::string_view extension);
