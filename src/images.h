// The images a package is tested on when none is named: the built-in list for the package file's
// type, or the list that the environment setting KESTRUNE_IMAGES gives in its place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// The environment setting whose list replaces the built-in one for the run's package type.
inline constexpr char kImagesVariable[] = "KESTRUNE_IMAGES";

// The built-in images for a package whose file name ends in `extension` (".deb", ".rpm"), in
// testing order; empty for any other type. A build sets them (KESTRUNE_IMAGES_DEB and
// KESTRUNE_IMAGES_RPM).
const std::vector<std::string>& ImagesFor(std::string_view extension);

// The names in `list`, in order: the text is split at commas and white space, runs of them count
// as one, and those at its start or end are ignored. Empty when the list names nothing.
std::vector<std::string> SplitImageList(std::string_view list);

// Whether `name` can be an image alias: one or more letters, digits, '.', '_', '-' and '/'.
bool IsImageName(std::string_view name);

// The images that KESTRUNE_IMAGES names, in order; empty when it is unset or empty. Fails, with
// the message for the user, when it names no image or a name that cannot be an image alias.
Result<std::vector<std::string>> ImagesFromEnvironment();

// ImagesFromEnvironment() for the setting's value `value`.
Result<std::vector<std::string>> ParseImagesSetting(std::string_view value);
