// Params region: layout, limits, edits.
#include "pack/params_block.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(ParamsBlock, RegionLayoutAndRoundTrip) {
  // Includes an empty value and a repeated name, so both must survive building and parsing in
  // order.
  std::vector<ParamPair> pairs = {{"update_url", "http://h/"}, {"empty", ""}, {"dup", "1"}, {"dup", "2"}};
  std::string region, error;
  ASSERT_TRUE(BuildParamsRegion(pairs, &region, &error)) << error;
  // A 64-byte opening marker, a 204800-byte area and a 64-byte closing marker: 64 + 204800 + 64 =
  // 204928.
  ASSERT_EQ(region.size(), 204928u);
  EXPECT_EQ(region.substr(0, 64), MarkerText(ParamsMarkerBytes()));
  auto closing = ClosingMarkerBytes();
  EXPECT_EQ(region.substr(region.size() - 64), MarkerText(closing));
  EXPECT_EQ(static_cast<uint8_t>(region.back()), 0x59) << "closing marker is the Params marker reversed";
  // The area starts with the pair count as text, followed by each name and value NUL-terminated.
  // "\0001" and "\0002" are a NUL followed by '1' or '2'.
  std::string data = "4\0update_url\0http://h/\0empty\0\0dup\0001\0dup\0002\0"s;
  EXPECT_EQ(region.substr(64, data.size()), data);
  // Filler counts up from the byte after the last NUL, wrapping at 256.
  for (size_t i = 0; i < 600; ++i) {
    // With i starting at 0, the first filler byte is 1. At i = 255 the value wraps to 0, and at i
    // = 511 it wraps again.
    EXPECT_EQ(static_cast<uint8_t>(region[64 + data.size() + i]), static_cast<uint8_t>(i + 1)) << i;
  }
  auto parsed = ParseParamsRegion(region, &error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(*parsed, pairs);
}

TEST(ParamsBlock, LimitsOfNamesValuesAndTheArea) {
  // Values of 199999 bytes and names of 1023 bytes fit, and one byte more does not. Values of
  // 150000 + 60000 bytes cannot fit the 204800-byte area together.
  struct Case {
    const char* name;
    std::vector<ParamPair> pairs;
    const char* message;  // null: must fit
  } cases[] = {
      {"longest value", {{"v", std::string(199999, 'x')}}, nullptr},
      {"value over the reader's buffer", {{"v", std::string(200000, 'x')}}, "at most 199999 fit"},
      {"longest name", {{std::string(1023, 'n'), "1"}}, nullptr},
      {"name over the reader's buffer", {{std::string(1024, 'n'), "1"}}, "at most 1023 fit"},
      {"empty name", {{"", "1"}}, "name is empty"},
      {"area overflow", {{"a", std::string(150000, 'x')}, {"b", std::string(60000, 'x')}}, "at most 204800 fit"},
  };
  for (const Case& c : cases) {
    std::string region, error;
    // Only the outcome and the message matter here, since the region's layout is checked in the
    // layout test.
    bool ok = BuildParamsRegion(c.pairs, &region, &error);
    if (c.message == nullptr) {
      EXPECT_TRUE(ok) << c.name << ": " << error;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
  }
}

TEST(ParamsBlock, EditsKeepOrder) {
  // Name a appears twice, so that set and unset show how duplicates are handled.
  std::vector<ParamPair> start = {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}};
  struct Case {
    const char* name;
    std::vector<ParamEdit> edits;
    std::vector<ParamPair> expected;
  } cases[] = {
      {"set replaces first, drops later duplicates", {{true, "a", "9", }}, {{"a", "9"}, {"b", "2"}, {"c", "4"}}},
      {"set appends new", {{true, "d", ""}}, {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}, {"d", ""}}},
      {"unset removes all", {{false, "a", ""}}, {{"b", "2"}, {"c", "4"}}},
      {"unset then set appends", {{false, "b", ""}, {true, "b", "5"}}, {{"a", "1"}, {"a", "3"}, {"c", "4"}, {"b", "5"}}},
      {"unset of a missing name", {{false, "zz", ""}}, start},
  };
  // For example, setting a=9 on a1, b2, a3, c4 replaces a1 in place and drops a3, giving a9, b2,
  // c4. Unsetting b and then setting it moves b to the end.
  for (const Case& c : cases) EXPECT_EQ(ApplyParamEdits(start, c.edits), c.expected) << c.name;
  // The split happens at the first '=', so any later '=' stays in the value.
  EXPECT_EQ(SplitParamAssignment("k=v=w"), (ParamPair{"k", "v=w"}));
  EXPECT_EQ(SplitParamAssignment("k="), (ParamPair{"k", ""}));
  // Text without '=' gives no pair.
  EXPECT_FALSE(SplitParamAssignment("novalue"));
}

}  // namespace
