// Property block: layout of the string list, empty values, and additions that do not fit.
#include "startup/property_block.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Used(const PropertyBlock& block) {
  return std::string(block.bytes.begin(), block.bytes.begin() + static_cast<long>(PropertyBlockLength(block)));
}

TEST(PropertyBlockTest, EmptyListHasLengthZero) {
  PropertyBlock block;
  EXPECT_EQ(PropertyBlockLength(block), 0u);
}

TEST(PropertyBlockTest, PairsAreKeyThenValueWithPrefixes) {
  PropertyBlock block;
  ASSERT_TRUE(AddDynamicProperty(block, "update_url", "http://h/"));
  ASSERT_TRUE(AddStaticProperty(block, "app_name", "Demo"));
  EXPECT_EQ(Used(block), std::string("vtdyna_update_url\0http://h/\0vtstat_app_name\0Demo", 48));
  // The list is always ended by two NULs.
  size_t length = PropertyBlockLength(block);
  EXPECT_EQ(block.bytes[length], 0);
  EXPECT_EQ(block.bytes[length + 1], 0);
}

TEST(PropertyBlockTest, EmptyValueIsStoredAsByte04) {
  PropertyBlock block;
  ASSERT_TRUE(AddDynamicProperty(block, "flag", ""));
  ASSERT_TRUE(AddStaticProperty(block, "next", "x"));
  EXPECT_EQ(Used(block), std::string("vtdyna_flag\0\x04\0vtstat_next\0x", 27));
}

TEST(PropertyBlockTest, ExtendWritesOverTheLastTerminator) {
  PropertyBlock block;
  ASSERT_TRUE(AppendPropertyString(block, "ab"));
  ASSERT_TRUE(ExtendLastPropertyString(block, "cd"));
  ASSERT_TRUE(AppendPropertyString(block, "e"));
  EXPECT_EQ(Used(block), std::string("abcd\0e", 6));
}

TEST(PropertyBlockTest, AdditionThatDoesNotFitChangesNothing) {
  struct Case {
    const char* what;
    std::string name;
    std::string value;
    bool fits;
  };
  // A 40-byte block holding "vtstat_a", "b": the next pair starts at index 11, so 29
  // bytes remain for key, value and their NULs ("vtstat_k" is 8 bytes).
  const Case cases[] = {
      {"exactly fills the block", "k", std::string(18, 'v'), true},
      {"one byte too many", "k", std::string(19, 'v'), false},
      {"value far too large", "k", std::string(1000, 'v'), false},
  };
  for (const Case& c : cases) {
    PropertyBlock block(40);
    ASSERT_TRUE(AddStaticProperty(block, "a", "b"));
    std::vector<uint8_t> before = block.bytes;
    EXPECT_EQ(AddStaticProperty(block, c.name, c.value), c.fits) << c.what;
    if (!c.fits) {
      EXPECT_EQ(block.bytes, before) << c.what;
    } else {
      EXPECT_EQ(PropertyBlockLength(block), 38u) << c.what;
      EXPECT_EQ(block.bytes[39], 0) << c.what;
    }
  }
}

}  // namespace
