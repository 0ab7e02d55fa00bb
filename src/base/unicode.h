#pragma once
// UTF-8 and Unicode helpers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace danvelo::base {

bool is_valid_utf8(std::string_view bytes);

// Replaces every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
char32_t decode_utf8_at(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// Removes White_Space code points at both ends of valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

size_t count_code_points(std::string_view text);

// Full Unicode upper-casing (one-to-many mappings included, as in "ß" -> "SS").
std::string to_upper_full(std::string_view text);

// Cuts valid UTF-8 to at most `max_bytes` without splitting a character.
std::string_view truncate_utf8(std::string_view text, size_t max_bytes);

// Start of the character that byte offset `pos` falls into.
size_t utf8_char_start(std::string_view text, size_t pos);

std::string ascii_lower(std::string_view text);

// U+061C, U+200E, U+200F, U+202A..U+202E and U+2066..U+2069: the marks, embeddings, overrides
// and isolates that can reorder how text is shown.
bool is_bidi_control(char32_t cp);
// Valid UTF-8 without its bidirectional controls (invalid sequences first become U+FFFD).
std::string strip_bidi_controls(std::string_view text);
// Text from a peer made safe to show: invalid sequences become U+FFFD, controls (U+0000..U+001F,
// U+007F..U+009F) and bidirectional controls are dropped, and at most `max_chars` code points
// are kept.
std::string sanitize_peer_text(std::string_view text, size_t max_chars);

// Unicode Default_Ignorable_Code_Point: characters that show nothing where they are not
// understood (zero-width spaces and joiners, variation selectors, fillers, tags).
bool is_default_ignorable(char32_t cp);
// True when valid UTF-8 shows nothing, not even a blank: every code point is default-ignorable.
bool shows_nothing(std::string_view text);

// General category Cf (format): zero-width spaces and joiners, bidirectional controls, the
// soft hyphen, interlinear annotation characters, invisible operators, tags and the like.
bool is_format_character(char32_t cp);
// General category M (a combining mark: nonspacing, spacing or enclosing).
bool is_combining_mark(char32_t cp);
// U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
inline bool is_line_or_paragraph_separator(char32_t cp) { return cp == 0x2028 || cp == 0x2029; }
// True when valid UTF-8 shows no visible character: every code point is White_Space,
// default-ignorable, a format character or a blank that is not White_Space (U+2800 BRAILLE
// PATTERN BLANK, the Hangul fillers).
bool shows_no_visible_character(std::string_view text);

inline constexpr size_t kMaxDeviceNameChars = 64;
inline constexpr size_t kMaxCombiningMarksPerLetter = 4;
// Another computer's name as it may be shown, announced or proven alike: valid UTF-8 of 1 to
// kMaxDeviceNameChars code points without controls (U+0000..U+001F, U+007F..U+009F), returned
// without its line and paragraph separators and format characters (bidirectional controls,
// zero-width characters, annotation characters) and with at most kMaxCombiningMarksPerLetter
// combining marks on each letter; nothing when it breaks that rule or shows no visible
// character. Blanks between visible characters count and are kept.
std::optional<std::string> shown_device_name(std::string_view name);

}  // namespace danvelo::base
