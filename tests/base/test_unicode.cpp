#include "base/unicode.h"

#include <gtest/gtest.h>

namespace danvelo::base {
namespace {

TEST(Unicode, PeerTextIsCappedAndLosesControls) {
  EXPECT_EQ(sanitize_peer_text("a\nb\tc\x7f\u0085d", 256), "abcd");
  EXPECT_EQ(sanitize_peer_text("\u202Egnp.exe\u2066x\u2069\u200E\u200F\u061C", 256), "gnp.exex");
  EXPECT_EQ(sanitize_peer_text("bad\xff", 256), "bad\uFFFD");
  std::string cjk;
  for (int i = 0; i < 300; ++i) cjk += "拒";
  const std::string capped = sanitize_peer_text(cjk, 256);
  EXPECT_EQ(count_code_points(capped), 256u);
  EXPECT_TRUE(is_valid_utf8(capped));
  EXPECT_EQ(sanitize_peer_text(std::string(65536, 'x'), 256), std::string(256, 'x'));
  EXPECT_EQ(strip_bidi_controls("a\u202Eb\nc"), "ab\nc");
}

TEST(Unicode, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain 设备 😀"));
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) EXPECT_FALSE(is_valid_utf8(bad));
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Unicode, TrimsWhiteSpaceProperty) {
  EXPECT_EQ(trim_unicode_whitespace("\u3000\u00A0 zh_CN \t\u2029"), "zh_CN");
  EXPECT_EQ(trim_unicode_whitespace("\u200B x"), "\u200B x");  // zero width space is not White_Space
  EXPECT_EQ(trim_unicode_whitespace(" \n "), "");
}

TEST(Unicode, CountsAndCuts) {
  EXPECT_EQ(count_code_points("a设😀"), 3u);
  EXPECT_EQ(truncate_utf8("a设", 3), "a");
  EXPECT_EQ(truncate_utf8("a设", 4), "a设");
  EXPECT_EQ(utf8_char_start("a设", 2), 1u);
}

TEST(Unicode, FullUpperCase) {
  EXPECT_EQ(to_upper_full("warn"), "WARN");
  EXPECT_EQ(to_upper_full("débug"), "DÉBUG");
  EXPECT_EQ(to_upper_full("straße ﬁ"), "STRASSE FI");
  EXPECT_EQ(to_upper_full("设备"), "设备");
}

}  // namespace
}  // namespace danvelo::base
