// Readable names for the cases of parameterised tests, made from each case's label.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

// `label` as a test name: each run of characters other than letters and digits becomes one "_",
// with none at either end.
inline std::string TestName(std::string_view label) {
  std::string name;
  bool gap = false;
  for (const char c : label) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      if (gap && !name.empty()) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

// A name generator for INSTANTIATE_TEST_SUITE_P: the case as it prints (its PrintTo, which shows
// its label), as a test name.
struct PrintedName {
  template <typename Param>
  std::string operator()(const testing::TestParamInfo<Param>& info) const {
    return TestName(testing::PrintToString(info.param));
  }
};
