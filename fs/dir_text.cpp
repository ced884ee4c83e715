/*
 * Converts names and paths between UTF-8, UTF-16 and code page 437, and measures, compares and
 * copies them. Decoding of UTF-8 runs through utf8_next, which the measuring, converting and
 * comparing functions call in a loop with a byte index that it moves on. Encoding runs through
 * utf8_put, which the directory reader also calls with cp437_char for 8.3 names. No state is kept
 * between calls; texts end at a NUL unless a count or a string_view bounds them.
 */
#include "dir_text.h"

#include <array>

namespace fat16 {

namespace {

// Malformed bytes decode above every character, each to a value of its own.
constexpr char32_t MALFORMED_BYTE = 0x110000;

bool continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Characters of bytes 0x80 to 0xFF in code page 437, in full: the image
// keeps the packed form below, proven equal to it here.
constexpr std::array<char16_t, 128> CP437_HIGH_WHOLE = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The same characters packed: the low byte of each, and the high byte of
// the last 32. Of the first 48, all but three lie below 0x100; the 48 after
// them are box drawing, 0x25xx.
constexpr std::array<std::uint8_t, 128> CP437_LOW = {
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xA2, 0xA3, 0xA5, 0xA7, 0x92,
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0x10, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
    0x91, 0x92, 0x93, 0x02, 0x24, 0x61, 0x62, 0x56, 0x55, 0x63, 0x51, 0x57, 0x5D, 0x5C, 0x5B, 0x10,
    0x14, 0x34, 0x2C, 0x1C, 0x00, 0x3C, 0x5E, 0x5F, 0x5A, 0x54, 0x69, 0x66, 0x60, 0x50, 0x6C, 0x67,
    0x68, 0x64, 0x65, 0x59, 0x58, 0x52, 0x53, 0x6B, 0x6A, 0x18, 0x0C, 0x88, 0x84, 0x8C, 0x90, 0x80,
    0xB1, 0xDF, 0x93, 0xC0, 0xA3, 0xC3, 0xB5, 0xC4, 0xA6, 0x98, 0xA9, 0xB4, 0x1E, 0xC6, 0xB5, 0x29,
    0x61, 0xB1, 0x65, 0x64, 0x20, 0x21, 0xF7, 0x48, 0xB0, 0x19, 0xB7, 0x1A, 0x7F, 0xB2, 0xA0, 0xA0,
};
// Indexed from 96, not from 0. Byte 0xEC has index 108, so entry 12 here gives 0x22, which joins
// the low byte 0x1E to make U+221E.
constexpr std::array<std::uint8_t, 32> CP437_TAIL_HIGH = {
    0x03, 0x00, 0x03, 0x03, 0x03, 0x03, 0x00, 0x03, 0x03, 0x03, 0x03, 0x03, 0x22, 0x03, 0x03, 0x22,
    0x22, 0x00, 0x22, 0x22, 0x23, 0x23, 0x00, 0x22, 0x00, 0x22, 0x00, 0x22, 0x20, 0x00, 0x25, 0x00,
};

// Takes the byte less 0x80, so `i` must be below 128. Indexes below 48 keep a high byte of 0 apart
// from the three singled out: 0x9E gives index 0x1E, high byte 0x20 and low byte 0xA7, hence
// U+20A7.
constexpr char16_t cp437_packed(std::uint32_t i) {
    std::uint32_t high = 0;
    if (i >= 96) {
        high = CP437_TAIL_HIGH[i - 96];
    } else if (i >= 48) {
        high = 0x25;
    } else if (i == 0x1E) {
        high = 0x20;
    } else if (i == 0x1F) {
        high = 0x01;
    } else if (i == 0x29) {
        high = 0x23;
    }
    return static_cast<char16_t>(high << 8 | CP437_LOW[i]);
}

constexpr bool packed_table_whole() {
    for (std::uint32_t i = 0; i < CP437_HIGH_WHOLE.size(); ++i) {
        if (cp437_packed(i) != CP437_HIGH_WHOLE[i]) return false;
    }
    return true;
}
// Checked while compiling, so an edit to one form of the table without the other stops the build.
static_assert(packed_table_whole());

}  // namespace

// Decodes one character at `at` and moves `at` past it. It moves on at malformed input too, so a
// caller's loop cannot stall. A NUL is decoded like any ASCII byte and stepped over, so callers
// test for the end of the text first.
bool utf8_next(const char* text, std::uint32_t& at, char32_t& c) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text) + at;
    const std::uint8_t b = s[0];
    if (b < 0x80) {
        c = b;
        at += 1;
        return true;
    }
    std::uint32_t length = 0;
    char32_t value = 0;
    // The smallest value that needs this many bytes. A longer form than necessary is refused by
    // it: C0 80 would decode to 0, which is below 0x80.
    char32_t lowest = 0;
    if ((b & 0xE0) == 0xC0) {
        length = 2;
        value = b & 0x1F;
        lowest = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3;
        value = b & 0x0F;
        lowest = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4;
        value = b & 0x07;
        lowest = 0x10000;
    }
    // The length is still 0 for a byte that cannot lead a character: a continuation byte on its
    // own, or 0xF8 and above.
    bool good = length != 0;
    // A NUL is never a continuation byte, so the reads stop at the text's end.
    for (std::uint32_t i = 1; good && i < length; ++i) {
        good = continuation(s[i]);
        value = (value << 6) | (s[i] & 0x3F);
    }
    if (good && (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) good = false;
    if (!good) {
        // One byte is passed, whatever length the lead byte announced, so a good character behind
        // it is not lost. In C3 41 the first byte yields 0x1100C3 and the next call reads the 'A'.
        c = MALFORMED_BYTE + b;
        at += 1;
        return false;
    }
    c = value;
    at += length;
    return true;
}

// Returns the number of bytes written, 1 to 4, and adds no terminator; `out` needs room for them.
std::uint32_t utf8_put(char32_t c, char* out) {
    auto* o = reinterpret_cast<unsigned char*>(out);
    if (c < 0x80) {
        o[0] = static_cast<unsigned char>(c);
        return 1;
    }
    const std::uint32_t length = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    // Six bits to each continuation byte, from the last; the lead byte takes
    // what is left under its marker of `length` ones.
    for (std::uint32_t k = length - 1; k > 0; --k) {
        o[k] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        c >>= 6;
    }
    // The cast keeps the low byte of the shifted marker. For U+00E9 the length is 2, the loop
    // stores 0xA9 and leaves 3, and 0x3FC0 | 3 is cut to 0xC3.
    o[0] = static_cast<unsigned char>((0xFF00 >> length) | c);
    return length;
}

// Malformed bytes do not stop the count; they turn the final status into FS_ERR. Passing
// `max_units` ends it at once with FS_PATH_TOO_LONG, even after a malformed byte, and `size` then
// includes the character that went over.
std::uint8_t text_measure(const char* text, std::uint32_t max_units, TextSize& size) {
    size = TextSize{0, 0};
    std::uint8_t status = FS_OK;
    while (text[size.bytes] != '\0') {
        char32_t c = 0;
        if (!utf8_next(text, size.bytes, c)) {
            status = FS_ERR;
            c = 0;  // a malformed byte counts as one unit
        }
        size.units += utf16_units_of(c);
        if (size.units > max_units) return FS_PATH_TOO_LONG;
    }
    return status;
}

std::uint32_t text_units(const char* text) {
    // No count reaches the bound, so the measure runs to the text's end.
    TextSize size{};
    text_measure(text, ~std::uint32_t{0}, size);
    return size.units;
}

// Stops at the first malformed byte, unlike text_measure. No terminator is written: `count` is the
// length, and after a failure it tells how many units were stored before it.
std::uint8_t utf8_to_utf16(const char* text, char16_t* units, std::uint32_t capacity,
                           std::uint32_t& count) {
    count = 0;
    std::uint32_t at = 0;
    while (text[at] != '\0') {
        char32_t c = 0;
        if (!utf8_next(text, at, c)) return FS_ERR;
        // Tested before either half of a pair is stored, so a failure never leaves half a
        // character behind.
        if (count + utf16_units_of(c) > capacity) return FS_ERR;
        if (c >= 0x10000) {
            // U+1F600 becomes 0xF600 here; its upper bits 0x3D give 0xD83D and its low ten bits
            // 0x200 give 0xDE00.
            c -= 0x10000;
            units[count++] = static_cast<char16_t>(0xD800 + (c >> 10));
            units[count++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            units[count++] = static_cast<char16_t>(c);
        }
    }
    return FS_OK;
}

// `capacity` counts the terminator. Surrogates without a partner become the replacement character
// instead of failing the conversion.
std::uint8_t utf16_to_utf8(const char16_t* units, std::uint32_t count, char* out,
                           std::uint32_t capacity) {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = REPLACEMENT_CHARACTER;
        }
        std::array<char, 4> bytes;
        const std::uint32_t length = utf8_put(c, bytes.data());
        // The extra 1 keeps a place for the terminator. On overflow the text is emptied, so that a
        // cut name is not taken for a whole one.
        if (n + length + 1 > capacity) {
            if (capacity != 0) out[0] = '\0';
            return FS_ERR;
        }
        for (std::uint32_t k = 0; k < length; ++k) out[n++] = bytes[k];
    }
    // Reached with no capacity when `count` is 0, as any character would have failed above; there
    // is no room even for the terminator.
    if (capacity == 0) return FS_ERR;
    out[n] = '\0';
    return FS_OK;
}

char32_t cp437_char(std::uint8_t byte) { return byte < 0x80 ? byte : cp437_packed(byte - 0x80u); }

// `a` ends at its NUL, `b` at its size, so `b` can be a piece of a longer path. Each index moves
// by the byte length of its own side's character.
bool text_equal_folded(const char* a, std::string_view b) {
    std::uint32_t i = 0;
    std::uint32_t j = 0;
    for (;;) {
        const auto ca = static_cast<std::uint8_t>(a[i]);
        const auto cb = j < b.size() ? static_cast<std::uint8_t>(b[j]) : std::uint8_t{0};
        // Most names are ASCII: compare those bytes without decoding.
        if (ca < 0x80 && cb < 0x80) {
            if (fold_case(ca) != fold_case(cb)) return false;
            if (ca == 0) return true;
            ++i;
            ++j;
            continue;
        }
        char32_t x = 0;
        char32_t y = 0;
        utf8_next(a, i, x);
        // Past its end `b` is read no further: it ends as a NUL would.
        if (j < b.size()) utf8_next(b.data(), j, y);
        if (fold_case(x) != fold_case(y)) return false;
    }
}

// Copies the terminator too and checks no bound: the destination must have room for the whole
// text.
std::uint8_t str_copy(const char* source, char* destination) {
    std::size_t i = 0;
    do {
        destination[i] = source[i];
    } while (source[i++] != '\0');
    return FS_OK;
}

void str_upper(char* text) {
    for (; *text != '\0'; ++text) *text = ascii_upper(*text);
}

std::uint32_t str_length(const char* text) {
    std::uint32_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

// The first byte copied replaces the destination's terminator, so `source` must not be the same
// text: its end would be gone before the loop reached it.
void str_append(char* destination, const char* source) {
    char* end = destination + str_length(destination);
    do {
        *end++ = *source;
    } while (*source++ != '\0');
}

// Both texts are rewritten in place, whether or not they match. file_find passes its caller's name
// and the last element of the entry text, so both come back changed.
bool name_equal(char* a, char* b) {
    str_upper(a);
    str_upper(b);
    return text_equal_folded(a, b);
}

}  // namespace fat16
