// The build's settings of the image lists: a vendor's list is written into the generated header,
// separated by blanks, and a list that names nothing, or a name that is no image alias, fails the
// configuration with a message that says which setting and why. Each case configures the
// settings alone (tests/settings), which needs no compiler.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

struct Configured {
  child::RunResult run;
  std::string header;  // the generated build_settings.h; empty when there is none
};

Configured Configure(const std::vector<std::string>& settings) {
  TempDir dir("kut-settings");
  child::RunOptions options;
  options.args = {"-S", SETTINGS_PROJECT, "-B", dir.path(), "-DKESTRUNE_SOURCE_DIR=" SOURCE_DIR};
  options.args.insert(options.args.end(), settings.begin(), settings.end());
  Configured out{child::RunBinary(CMAKE_BINARY, options), ""};
  std::ifstream in(dir.path() + "/generated/build_settings.h");
  std::ostringstream text;
  text << in.rdbuf();
  out.header = text.str();
  return out;
}

TEST(BuildSettingsTest, ImageListsOfTheBuildAreWrittenSeparatedByBlanks) {
  const struct {
    std::vector<std::string> settings;
    std::string deb;
    std::string rpm;
  } cases[] = {
      {{},
       "debian/bookworm debian/trixie ubuntu/jammy ubuntu/noble",
       "fedora/44 fedora/43 centos/10-Stream centos/9-Stream amazonlinux/2023"},
      {{"-DKESTRUNE_IMAGES_DEB=vendor/one",
        "-DKESTRUNE_IMAGES_RPM= rocky/9;alma/9, centos/9-Stream "},
       "vendor/one",
       "rocky/9 alma/9 centos/9-Stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.settings));
    const Configured configured = Configure(c.settings);
    ASSERT_EQ(configured.run.exit_status, 0) << configured.run.err;
    EXPECT_NE(configured.header.find("inline constexpr char kImagesDeb[] = \"" + c.deb + "\";\n"),
              std::string::npos)
        << configured.header;
    EXPECT_NE(configured.header.find("inline constexpr char kImagesRpm[] = \"" + c.rpm + "\";\n"),
              std::string::npos)
        << configured.header;
  }
}

TEST(BuildSettingsTest, ImageListThatIsNoListFailsTheConfiguration) {
  const struct {
    std::string setting;
    std::string message;
  } cases[] = {
      {"-DKESTRUNE_IMAGES_DEB=",
       "KESTRUNE_IMAGES_DEB=\"\" is invalid: it must name at least one image"},
      {"-DKESTRUNE_IMAGES_RPM=,;,",
       "KESTRUNE_IMAGES_RPM=\",;,\" is invalid: it must name at least one image"},
      {"-DKESTRUNE_IMAGES_DEB=debian/trixie ubuntu:noble",
       "KESTRUNE_IMAGES_DEB=\"debian/trixie ubuntu:noble\" is invalid: \"ubuntu:noble\" is not an "
       "image name (letters, digits, '.', '_', '-' and '/')"},
      {"-DKESTRUNE_IMAGES_RPM=fedora/44\"",
       "KESTRUNE_IMAGES_RPM=\"fedora/44\"\" is invalid: \"fedora/44\"\" is not an image name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const Configured configured = Configure({c.setting});
    EXPECT_NE(configured.run.exit_status, 0);
    // CMake wraps the message at its own width: compare with its blanks and line breaks as one.
    std::string err;
    for (const char ch : configured.run.err) {
      const bool blank = ch == ' ' || ch == '\n';
      if (!blank || (!err.empty() && err.back() != ' ')) err += blank ? ' ' : ch;
    }
    EXPECT_NE(err.find(c.message), std::string::npos) << configured.run.err;
    EXPECT_EQ(configured.header, "");
  }
}

}  // namespace
