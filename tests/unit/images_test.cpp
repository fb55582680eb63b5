// The image lists: how a list is split into names, what a name may hold, the messages for a
// KESTRUNE_IMAGES value that is no list, and the built-in lists as the build set them.
#include "images.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_settings.h"

namespace {

TEST(ImageListTest, IsSplitAtCommasAndWhiteSpace) {
  const struct {
    std::string list;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {" ,\t\n\r\v\f, ", {}},
      {"debian/trixie", {"debian/trixie"}},
      {"debian/trixie,ubuntu/noble", {"debian/trixie", "ubuntu/noble"}},
      {"  debian/trixie ,,\t ubuntu/noble\n", {"debian/trixie", "ubuntu/noble"}},
      {",a,b,a,", {"a", "b", "a"}},
      {"a;b c:d", {"a;b", "c:d"}},  // no other separators: these are names that fail the check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(SplitImageList(c.list), c.names);
  }
}

TEST(ImageListTest, NamesHoldLettersDigitsDotsUnderscoresHyphensAndSlashes) {
  for (const std::string name : {"debian/trixie", "centos/10-Stream", "my_images/x.y", "-", "9"}) {
    EXPECT_TRUE(IsImageName(name)) << name;
  }
  const std::vector<std::string> refused = {"",          "ubuntu:noble",         "a b", "a\"b",
                                            "d\xc3\xa9", std::string("a\0b", 3), "a;b", "a\\b"};
  for (const std::string& name : refused) {
    EXPECT_FALSE(IsImageName(name)) << name;
  }
}

TEST(ImageListTest, SettingIsCheckedAsAWhole) {
  const Result<std::vector<std::string>> good = ParseImagesSetting(" a/b, c/d ");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), (std::vector<std::string>{"a/b", "c/d"}));
  EXPECT_EQ(ParseImagesSetting(" , ").error().message(),
            "KESTRUNE_IMAGES: no image names in \" , \"");
  // The first name that is none is the one named.
  EXPECT_EQ(ParseImagesSetting("a/b c:d e:f").error().message(),
            "KESTRUNE_IMAGES: \"c:d\" is not an image name");
}

TEST(ImageListTest, BuiltInListsAreTheBuildsOwn) {
  EXPECT_EQ(ImagesFor(".deb"), SplitImageList(settings::kImagesDeb));
  EXPECT_EQ(ImagesFor(".rpm"), SplitImageList(settings::kImagesRpm));
  EXPECT_FALSE(ImagesFor(".deb").empty());
  EXPECT_FALSE(ImagesFor(".rpm").empty());
  for (const std::string other : {"", ".DEB", ".tar", "deb"}) EXPECT_TRUE(ImagesFor(other).empty());
}

}  // namespace
