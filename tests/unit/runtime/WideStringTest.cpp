#include "runtime/WideString.h"

#include <gtest/gtest.h>

namespace mervolant {
namespace {

TEST(WideStringTest, ConvertsBothWaysAndReplacesMalformedText) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } roundTrips[] = {
      {"", u""},
      {"/tmp/a b", u"/tmp/a b"},
      {"\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const auto& c : roundTrips) {
    EXPECT_EQ(utf8ToUtf16(c.utf8.data(), c.utf8.size()), c.utf16) << c.utf8;
    EXPECT_EQ(utf16ToUtf8(c.utf16.data(), c.utf16.size()), c.utf8) << c.utf8;
  }
  const std::string bad[] = {"\xFF", "\xC0\xAF", "\xE2\x82", "\xF4\x90\x80\x80"};  // invalid, overlong, cut, > U+10FFFF
  for (const auto& b : bad) {
    EXPECT_EQ(utf8ToUtf16(b.data(), b.size()), u"\uFFFD") << testing::PrintToString(b);
  }
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ(utf16ToUtf8(lone, 3), "a\xEF\xBF\xBD" "b");
  const char16_t terminated[] = {u'x', u'y', 0, u'z'};
  EXPECT_EQ(utf16Length(terminated, 4), 2u);
  EXPECT_EQ(utf16Length(terminated, 1), 1u);
}

} // namespace
} // namespace mervolant
