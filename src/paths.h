// The parts of a path that the tool names: the program's name, a file's final element and its
// extension. Each has rules of its own that std::filesystem::path does not follow (a trailing
// slash is disregarded, an extension stops at a slash, a name that is only ".deb" has one), so
// they are written out here, together.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The application's name: the last element of argv[0] (trailing slashes disregarded), or
// "kestrune-upgrade-test" when there is none.
std::string AppName(const std::vector<std::string>& argv);

// The text after the last '/' of `path`, trailing slashes disregarded; a bare name is its own.
std::string FinalElement(std::string path);

// From the last '.' of `path` to its end; empty when a '/' or the start of the text comes first.
std::string_view Extension(std::string_view path);
