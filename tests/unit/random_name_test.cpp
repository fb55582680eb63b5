// Container names from random version-4 UUIDs.
#include "random_name.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

namespace {

// A source that hands out `bytes` and records how many were asked for.
RandomSource FixedSource(std::vector<uint8_t> bytes, size_t* requested = nullptr) {
  // The lambda copies the bytes but keeps only the pointer, so the variable behind `requested`
  // must outlive the source.
  return [bytes, requested](std::span<uint8_t> out) {
    if (requested) *requested = out.size();
    // The bytes repeat until the span is full, so four of them can serve a 16-byte request; an
    // empty vector would make this a modulo by zero.
    for (size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % bytes.size()];
    return Error();
  };
}

TEST(UuidTextTest, CanonicalFormWithVersionAndVariant) {
  // Byte 6 keeps its low four bits under a 4, and byte 8 its low six bits under binary 10: 00
  // becomes 40 and 80 here, ff becomes 4f and bf below.
  EXPECT_EQ(UuidText({}), "00000000-0000-4000-8000-000000000000");
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(UuidText(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(UuidText({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89,
                      0xab, 0xcd, 0xef}),
            "01234567-89ab-4def-8123-456789abcdef");
}

TEST(ContainerNameTest, FirstFourRandomBytesInLowercaseHex) {
  size_t requested = 0;
  // The last byte, 0x0f, shows that a leading zero is kept.
  Result<std::string> name = NewContainerName(FixedSource({0xde, 0xad, 0xbe, 0x0f}, &requested));
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(*name, "kestrune-test-deadbe0f");
  EXPECT_EQ(requested, 16u);
}

TEST(ContainerNameTest, SystemNamesAreFreshAndWellFormed) {
  const std::regex form("kestrune-test-[0-9a-f]{8}");
  std::set<std::string> names;
  for (int i = 0; i < 8; ++i) {
    Result<std::string> name = NewContainerName();
    ASSERT_TRUE(name.ok()) << name.error().message();
    EXPECT_EQ(name->size(), 22u);
    EXPECT_TRUE(std::regex_match(*name, form)) << *name;
    names.insert(*name);
  }
  // Eight draws from 2^32 values collide about once in 150 million runs.
  EXPECT_EQ(names.size(), 8u);
}

TEST(ContainerNameTest, RandomSourceFailureIsAnError) {
  Result<std::string> name =
      NewContainerName([](std::span<uint8_t>) { return Error::New("getrandom: no entropy"); });
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().message(), "failed to make a random UUID: getrandom: no entropy");
}

}  // namespace
