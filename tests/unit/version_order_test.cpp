// The two orders of package versions, each against cases taken from its own documented rules:
// Debian policy's comparison of version numbers, and rpm's segment comparison with its tilde and
// caret. Every case is checked both ways round.
#include "version_order.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "test_name.h"

namespace {

struct OrderCase {
  VersionScheme scheme;
  std::string older;  // or the same as `newer`, for a case of equal versions
  std::string relation;
  std::string newer;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << (c.scheme == VersionScheme::kDebian ? "dpkg: " : "rpm: ") << c.older << " " << c.relation
      << " " << c.newer;
}

constexpr VersionScheme kDeb = VersionScheme::kDebian;
constexpr VersionScheme kRpm = VersionScheme::kRpm;

const OrderCase kCases[] = {
    // dpkg: the versions that dpkg-deb and dpkg-query print.
    {kDeb, "1.0", "<", "1.1"},
    {kDeb, "0.9", "<", "1.0"},
    {kDeb, "1.0", "==", "1.0"},
    // Digit runs compare by value: leading zeros do not count, more digits are more.
    {kDeb, "1.9", "<", "1.10"},
    {kDeb, "1.01", "==", "1.1"},
    {kDeb, "1.0", "==", "1.00"},
    {kDeb, "2.99999999999999999999", "<", "2.100000000000000000000"},
    // Non-digit runs: letters before other characters, the end before letters, and '~' before
    // everything, even the end: ~~ < ~~a < ~ < (the end) < a.
    {kDeb, "1.0~~", "<", "1.0~~a"},
    {kDeb, "1.0~~a", "<", "1.0~"},
    {kDeb, "1.0~", "<", "1.0"},
    {kDeb, "1.0", "<", "1.0a"},
    {kDeb, "1.0a", "<", "1.0+"},
    {kDeb, "1.0+", "<", "1.0."},
    {kDeb, "1.0", "<", "1.0+b1"},
    {kDeb, "1.0~rc1", "<", "1.0"},
    {kDeb, "1.0~rc1", "<", "1.0~rc2"},
    {kDeb, "1.0a", "<", "1.0b"},
    {kDeb, "1.0B", "<", "1.0a"},
    // The epoch counts first; none is 0.
    {kDeb, "2.0", "<", "1:0.9"},
    {kDeb, "0:1.0", "==", "1.0"},
    {kDeb, "1:1.0", "<", "2:0.1"},
    {kDeb, "9:1.0", "<", "10:1.0"},
    // The revision, after the last hyphen, counts only between equal upstream versions; none is
    // the same as 0.
    {kDeb, "1.0-1", "<", "1.0-2"},
    {kDeb, "1.0-9", "<", "1.0-10"},
    {kDeb, "1.0-0", "==", "1.0"},
    {kDeb, "1.0-9", "<", "1.1-1"},
    {kDeb, "1.0-rc1-1", "<", "1.0-rc1-2"},
    {kDeb, "1.0~rc1-3", "<", "1.0-1"},
    {kDeb, "1.0-1~bpo1", "<", "1.0-1"},
    {kDeb, "1:1.0-1", "<", "1:1.0-1+deb12u1"},

    // rpm: the versions that "%{EPOCH}:%{VERSION}-%{RELEASE}" prints, no epoch as "(none)".
    {kRpm, "(none):1.0-1", "<", "(none):1.1-1"},
    {kRpm, "(none):0.9-1", "<", "(none):1.0-1"},
    {kRpm, "(none):1.0-1", "==", "(none):1.0-1"},
    {kRpm, "(none):1.0-1", "==", "0:1.0-1"},
    // The epoch counts first.
    {kRpm, "(none):1.0-1", "<", "1:0.9-1"},
    {kRpm, "1:2.0-1", "<", "2:1.0-1"},
    // The release counts only between equal versions.
    {kRpm, "(none):1.0-1", "<", "(none):1.0-2"},
    {kRpm, "(none):1.0-9", "<", "(none):1.0-10"},
    {kRpm, "(none):1.0-1.fc39", "<", "(none):1.0-2.fc38"},
    {kRpm, "(none):1.0-9", "<", "(none):1.1-1"},
    // Segments: runs of digits by value, leading zeros dropped.
    {kRpm, "1.0", "<", "2.0"},
    {kRpm, "2.0", "<", "2.0.1"},
    {kRpm, "2.0.1", "<", "2.0.1a"},
    {kRpm, "5.5p1", "<", "5.5p2"},
    {kRpm, "5.5p1", "<", "5.5p10"},
    {kRpm, "5.5p2", "<", "5.6p1"},
    {kRpm, "10xyz", "<", "10.1xyz"},
    {kRpm, "xyz10", "<", "xyz10.1"},
    {kRpm, "4.999.9", "<", "5.0"},
    {kRpm, "10.0001", "==", "10.1"},
    {kRpm, "10.0001", "<", "10.0039"},
    {kRpm, "20101121", "<", "20101122"},
    // Runs of letters compare as text; a numeric segment is newer than an alphabetic one.
    {kRpm, "10a2", "<", "10b2"},
    {kRpm, "1.0a", "<", "1.0aa"},
    {kRpm, "xyz.4", "<", "8"},
    {kRpm, "xyz.4", "<", "2"},
    {kRpm, "6.0", "<", "6.0.rc1"},
    {kRpm, "1.0a", "<", "1.0.1"},
    // Other characters only separate segments.
    {kRpm, "2.0", "==", "2_0"},
    {kRpm, "a+", "==", "a_"},
    {kRpm, "+a", "==", "_a"},
    {kRpm, "1..0", "==", "1.0"},
    // '~' sorts before everything, even the end.
    {kRpm, "1.0~rc1", "<", "1.0"},
    {kRpm, "1.0~rc1", "<", "1.0~rc2"},
    {kRpm, "1.0~rc1~git123", "<", "1.0~rc1"},
    {kRpm, "1.0~", "==", "1.0~"},
    {kRpm, "(none):1.0-1~rc1", "<", "(none):1.0-1"},
    // '^' sorts after the end, but before anything else.
    {kRpm, "1.0", "<", "1.0^"},
    {kRpm, "1.0", "<", "1.0^git1"},
    {kRpm, "1.0^git1", "<", "1.0^git2"},
    {kRpm, "1.0^git1", "<", "1.01"},
    {kRpm, "1.0^20160101", "<", "1.0.1"},
    {kRpm, "1.0^20160101", "<", "1.0^20160101^git1"},
    {kRpm, "1.0~rc1", "<", "1.0~rc1^git1"},
    {kRpm, "1.0^git1~pre", "<", "1.0^git1"},
    {kRpm, "1.0~rc1^git1", "<", "1.0"},
};

class VersionOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, FollowsThePackageManagersRules) {
  const OrderCase& c = GetParam();
  const int forth = CompareVersions(c.scheme, c.older, c.newer);
  const int back = CompareVersions(c.scheme, c.newer, c.older);
  if (c.relation == "==") {
    EXPECT_EQ(forth, 0);
    EXPECT_EQ(back, 0);
  } else {
    ASSERT_EQ(c.relation, "<");
    EXPECT_LT(forth, 0);
    EXPECT_GT(back, 0);
  }
  EXPECT_EQ(CompareVersions(c.scheme, c.older, c.older), 0);
}

// A version's marks, spelt out for a test name.
std::string Spelt(const std::string& version) {
  std::string words;
  for (const char c : version) {
    switch (c) {
      case '~':
        words += " tilde ";
        break;
      case '^':
        words += " caret ";
        break;
      case '+':
        words += " plus ";
        break;
      case '-':
        words += " dash ";
        break;
      case ':':
        words += " colon ";
        break;
      default:
        words += c;
    }
  }
  return words;
}

// "dpkg: 1.0~rc1 < 1.0" is named dpkg_1_0_tilde_rc1_before_1_0.
std::string CaseName(const testing::TestParamInfo<OrderCase>& info) {
  const OrderCase& c = info.param;
  return TestName(std::string(c.scheme == VersionScheme::kDebian ? "dpkg " : "rpm ") +
                  Spelt(c.older) + (c.relation == "==" ? " same as " : " before ") +
                  Spelt(c.newer));
}

INSTANTIATE_TEST_SUITE_P(Table, VersionOrder, testing::ValuesIn(kCases), CaseName);

// The two orders differ where their rules do: dpkg sees no segments, and rpm no revision of a
// bare version.
TEST(VersionOrderSchemes, DifferWhereTheirRulesDo) {
  // dpkg puts the end of a run before a letter and a letter before a '.'; rpm takes the '.' as a
  // separator, and the numeric segment after it as newer than the letters.
  EXPECT_GT(CompareVersions(kDeb, "1.0.1", "1.0a"), 0);
  EXPECT_GT(CompareVersions(kRpm, "1.0.1", "1.0a"), 0);
  EXPECT_LT(CompareVersions(kDeb, "1.0a", "1.0.a"), 0);
  EXPECT_EQ(CompareVersions(kRpm, "1.0a", "1.0.a"), 0);
  // '^' is one more character to dpkg, sorting after the end; to rpm a caret too.
  EXPECT_GT(CompareVersions(kDeb, "1.0^1", "1.0.1"), 0);
  EXPECT_LT(CompareVersions(kRpm, "1.0^1", "1.0.1"), 0);
}

}  // namespace
