// Name texts: UTF-8 as the operations take and return it, UTF-16 as long-name
// slots hold it, code page 437 as short entries hold it, and the case folding
// every name comparison uses.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "fat16.h"

namespace fat16 {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes the character at text[at] and moves `at` past it. A byte that does
// not start a well-formed character (overlong forms, surrogates and values
// past U+10FFFF included) is passed alone and reported as false; `c` then
// holds a value no character has, so that it equals only the same byte.
bool utf8_next(const char* text, std::uint32_t& at, char32_t& c);

// Writes `c` as UTF-8 (one to four bytes, no terminator); returns the count.
std::uint32_t utf8_put(char32_t c, char* out);

constexpr std::uint32_t utf16_units_of(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// Length of a caller's text: UTF-16 units and bytes before its NUL. The scan
// stops as soon as the text has more than `max_units` units, so an overlong
// text is refused without being read whole.
struct TextSize {
    std::uint32_t units;
    std::uint32_t bytes;
};
// FS_OK; FS_ERR when the text is not well-formed UTF-8; FS_PATH_TOO_LONG when
// it holds more than `max_units` units (`size` then counts what was read).
std::uint8_t text_measure(const char* text, std::uint32_t max_units, TextSize& size);

// UTF-16 units of a well-formed text (a malformed byte counts as one).
std::uint32_t text_units(const char* text);

// UTF-8 to UTF-16. FS_ERR when the text is not well-formed or holds more
// than `capacity` units.
std::uint8_t utf8_to_utf16(const char* text, char16_t* units, std::uint32_t capacity,
                           std::uint32_t& count);

// UTF-16 to UTF-8 with its NUL; a surrogate without its partner becomes
// U+FFFD. FS_ERR, with `out` holding an empty text, when the result and its
// NUL do not fit `capacity` bytes.
std::uint8_t utf16_to_utf8(const char16_t* units, std::uint32_t count, char* out,
                           std::uint32_t capacity);

// The character a short entry's byte stands for.
char32_t cp437_char(std::uint8_t byte);

// The upper-case partner that comparisons use: the simple upper-case mapping
// of Unicode over the Basic Multilingual Plane, as PCs fold names (U+00E9 to
// U+00C9, U+03C9 to U+03A9, U+044F to U+042F, U+0133 to U+0132, U+0131 to
// 'I'); characters past U+FFFF, and values no character has, stay as they
// are. Folding twice changes nothing. The table is scripts/case_table.py's.
char32_t fold_case(char32_t c);

// "." or "..": a folder's own entries, which name no entry of their own.
constexpr bool is_dot_name(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether two texts name the same thing, ignoring case as fold_case does.
// `b` may be a part of a longer text (a path's element).
bool text_equal_folded(const char* a, std::string_view b);
inline bool text_equal_folded(const char* a, const char* b) { return text_equal_folded(a, std::string_view(b)); }

// A set of ASCII bytes, a bit each: the controls when asked for, and the
// members named.
class AsciiSet {
public:
    constexpr AsciiSet(bool controls, std::string_view members) {
        for (std::uint32_t c = 0; controls && c < 0x20; ++c) add(c);
        for (const char c : members) add(static_cast<std::uint8_t>(c));
    }
    // 0 or 1 for a byte below 0x80, read without a branch.
    constexpr std::uint32_t bit(std::uint32_t c) const { return (bits_[c >> 3] >> (c & 7)) & 1u; }
    constexpr bool has(std::uint32_t c) const { return c < 0x80 && bit(c) != 0; }

private:
    constexpr void add(std::uint32_t c) { bits_[c >> 3] = static_cast<std::uint8_t>(bits_[c >> 3] | 1u << (c & 7)); }
    std::array<std::uint8_t, 16> bits_{};
};

// What FAT forbids in a long name: the controls and " * / : < > ? \ |. A
// backslash in a name would make it a path whose last element is another
// entry's name.
inline constexpr AsciiSet FORBIDDEN_IN_LONG_NAMES{true, "\"*/:<>?\\|"};
// What a name made here may not hold: those, and DEL.
inline constexpr AsciiSet FORBIDDEN_IN_NAMES{true, "\"*/:<>?\\|\x7F"};
// What a long name may hold but a short entry may not.
inline constexpr AsciiSet FORBIDDEN_IN_SHORT{false, " +,;=[]"};

// ---- plain byte strings ----------------------------------------------------
// Only 'a' to 'z' change case; every other byte stays as it is.
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// Copies the text with its terminator, unbounded: the destination must hold it.
std::uint8_t str_copy(const char* source, char* destination);
void str_upper(char* text);
std::uint32_t str_length(const char* text);
void str_append(char* destination, const char* source);
// Upper-cases both texts (ASCII) in place, then compares them ignoring case.
bool name_equal(char* a, char* b);

}  // namespace fat16
