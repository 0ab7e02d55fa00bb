#include "base/unicode.h"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace danvelo::base {
namespace {

// Length of the valid sequence at `i`, or 0 when invalid.
size_t valid_sequence_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  char32_t min;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Unconditional one-to-many upper-case mappings of the Unicode special-casing table.
struct SpecialUpper {
  char32_t from;
  const char* to;
};
constexpr SpecialUpper kSpecialUpper[] = {
    {0x00DF, "SS"},           {0x0149, "\u02BCN"},      {0x01F0, "J\u030C"},      {0x0390, "\u0399\u0308\u0301"},
    {0x03B0, "\u03A5\u0308\u0301"}, {0x0587, "\u0535\u0552"}, {0x1E96, "H\u0331"}, {0x1E97, "T\u0308"},
    {0x1E98, "W\u030A"},      {0x1E99, "Y\u030A"},      {0x1E9A, "A\u02BE"},      {0x1F50, "\u03A5\u0313"},
    {0x1FB6, "\u0391\u0342"}, {0x1FC6, "\u0397\u0342"}, {0x1FD6, "\u0399\u0342"}, {0x1FE6, "\u03A5\u0342"},
    {0x1FF6, "\u03A9\u0342"}, {0xFB00, "FF"},           {0xFB01, "FI"},           {0xFB02, "FL"},
    {0xFB03, "FFI"},          {0xFB04, "FFL"},          {0xFB05, "ST"},           {0xFB06, "ST"},
    {0xFB13, "\u0544\u0546"}, {0xFB14, "\u0544\u0535"}, {0xFB15, "\u0544\u053B"}, {0xFB16, "\u054E\u0546"},
    {0xFB17, "\u0544\u053D"},
};

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = valid_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = valid_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

char32_t decode_utf8_at(std::string_view s, size_t& pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n && pos + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  pos += n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t p = start;
    if (!is_unicode_whitespace(decode_utf8_at(s, p))) break;
    start = p;
  }
  size_t end = s.size();
  while (end > start) {
    size_t b = utf8_char_start(s, end - 1);
    size_t p = b;
    if (!is_unicode_whitespace(decode_utf8_at(s, p))) break;
    end = b;
  }
  return s.substr(start, end - start);
}

size_t count_code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string to_upper_full(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  for (size_t i = 0; i < s.size();) {
    char32_t cp = decode_utf8_at(s, i);
    const SpecialUpper* special = nullptr;
    for (const auto& e : kSpecialUpper)
      if (e.from == cp) special = &e;
    if (special) {
      out += special->to;
    } else if (cp < 0x80) {
      out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 32 : cp);
    } else if (loc) {
      append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc)));
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

std::string_view truncate_utf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  return s.substr(0, utf8_char_start(s, max_bytes));
}

size_t utf8_char_start(std::string_view s, size_t pos) {
  if (pos >= s.size()) return s.size();
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool is_bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

namespace {
std::string filter_code_points(std::string_view text, size_t max_chars, bool drop_controls) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  size_t kept = 0;
  size_t pos = 0;
  while (pos < valid.size() && kept < max_chars) {
    const char32_t cp = decode_utf8_at(valid, pos);
    if (is_bidi_control(cp)) continue;
    if (drop_controls && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) continue;
    append_utf8(out, cp);
    ++kept;
  }
  return out;
}
}  // namespace

std::string strip_bidi_controls(std::string_view text) { return filter_code_points(text, SIZE_MAX, false); }

std::string sanitize_peer_text(std::string_view text, size_t max_chars) { return filter_code_points(text, max_chars, true); }

bool is_default_ignorable(char32_t cp) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x180B, 0x180F},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},   {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const auto& r : kRanges)
    if (cp >= r.first && cp <= r.last) return true;
  return false;
}

bool shows_nothing(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = decode_utf8_at(text, pos);
    if (!is_default_ignorable(cp)) return false;
  }
  return true;
}

bool is_format_character(char32_t cp) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& r : kRanges)
    if (cp >= r.first && cp <= r.last) return true;
  return false;
}

bool is_combining_mark(char32_t cp) {
  // The C.UTF-8 locale's "combining" class is the Unicode M category; without the locale the
  // blocks of combining marks that stack on any letter.
  static const wctype_t combining = utf8_locale() ? wctype_l("combining", utf8_locale()) : 0;
  if (combining) return iswctype_l(static_cast<wint_t>(cp), combining, utf8_locale()) != 0;
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
         (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F);
}

bool shows_no_visible_character(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = decode_utf8_at(text, pos);
    const bool blank = cp == 0x2800 || cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0;
    if (!blank && !is_unicode_whitespace(cp) && !is_default_ignorable(cp) && !is_format_character(cp)) return false;
  }
  return true;
}

std::optional<std::string> shown_device_name(std::string_view name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  size_t count = 0;
  size_t pos = 0;
  while (pos < name.size()) {
    const char32_t cp = decode_utf8_at(name, pos);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return std::nullopt;
    if (++count > kMaxDeviceNameChars) return std::nullopt;
  }
  std::string shown;
  size_t marks = 0;  // on the letter before
  pos = 0;
  while (pos < name.size()) {
    const char32_t cp = decode_utf8_at(name, pos);
    if (is_format_character(cp) || is_line_or_paragraph_separator(cp)) continue;
    if (is_combining_mark(cp)) {
      if (++marks > kMaxCombiningMarksPerLetter) continue;
    } else {
      marks = 0;
    }
    append_utf8(shown, cp);
  }
  if (shows_no_visible_character(shown)) return std::nullopt;
  return shown;
}

}  // namespace danvelo::base
