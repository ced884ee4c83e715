// Names of every class a PC writes, through the library alone: a seeded run of
// creates, folder makes, reads, renames and deletes under names drawn at
// random, checked against a model of the tree by the walk, the listing and
// opens under other cases. Every name comes back as given, except that this
// build stores an 8.3 name whose parts are each in one case upper case. The seed is fixed so that CI is repeatable; set
// FAT16_NAMES_SEED to try others. A failure names its seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "name_peers.h"
#include "test_support.h"

namespace fat16::test::names {
namespace {

constexpr std::uint32_t DEFAULT_SEED = 20261215;
// Longest path the draws aim for, counted in UTF-16 units of the library's form. `new_name` and
// the `room` test both measure against it.
constexpr std::size_t PATH_UNITS = MAX_PATH_LEN - 1;
constexpr int STEPS = 1000;

// An unset or empty variable gives the default. Text that does not begin with a number is read by
// strtoul as 0, which is then used as the seed.
std::uint32_t seed_from_environment() {
    const char* text = std::getenv("FAT16_NAMES_SEED");
    return text != nullptr && *text != '\0' ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : DEFAULT_SEED;
}

// ---- UTF-8 ---------------------------------------------------------------------

std::vector<char32_t> decode(const std::string& s) {
    // Expects well-formed UTF-8: the continuation bytes are read without a check on the end of the
    // string or on their top bits. The malformed entries of REFUSED are therefore not to be passed
    // through here, nor through `fold`, `swap_case` or `utf16_units`, which call this.
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte alone gives the length, and its remaining bits start the value. For C3 A9,
        // n is 2, the lead leaves 3, and (3 << 6) | 0x29 is 0xE9.
        const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

// The inverse of `decode` for one character, in the shortest form. U+1F600 takes the last branch
// and gives F0 9F 98 80.
std::string encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Name limits count UTF-16 units, not bytes or characters: U+00E9 is two bytes but one unit,
// U+1F600 four bytes and two units, a surrogate pair.
std::size_t utf16_units(const std::string& s) {
    std::size_t n = 0;
    for (char32_t c : decode(s)) n += c >= 0x10000 ? 2 : 1;
    return n;
}

// The letters whose case is ignored: ASCII, and Latin-1 apart from the
// multiplication and division signs.
bool latin1_upper(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7); }
// Each pair of cases lies 0x20 apart, which `fold` and `swap_case` rely on. U+00DF and U+00FF stay
// outside both ranges because neither has its other case at that distance within Latin-1.
bool latin1_lower(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7); }

// Two names clash when their folds are equal. Letters go to upper case and everything else passes
// through, so E9 becomes C9 while CJK is unchanged.
std::string fold(const std::string& s) {
    std::string out;
    for (char32_t c : decode(s)) out += encode(latin1_lower(c) ? c - 0x20 : c);
    return out;
}

// Turns "ReadMe" into "rEADmE". The result has the same fold as the input, so it must find the
// same entry although every cased letter differs.
std::string swap_case(const std::string& s) {
    std::string out;
    for (char32_t c : decode(s)) out += encode(latin1_lower(c) ? c - 0x20 : latin1_upper(c) ? c + 0x20 : c);
    return out;
}

// ---- names ------------------------------------------------------------------------

// Pieces a PC's names are made of; no '~', so that no drawn name can be taken
// for an alias of another.
const std::vector<std::string> WORDS = {"report", "Index", "photo", "archive", "My", "Docs", "plain", "ReadMe",
                                        "notes", "V", "data", "Hello World", "System Volume Information"};
// Some literals are split because a hex escape takes in every hex digit after it: unsplit, the "b"
// of "ber" and the "a" of "ade" would become part of the escape.
const std::vector<std::string> LATIN = {"Caf\xC3\xA9", "\xC3\x84rger", "\xC3\xBC" "ber", "fa\xC3\xA7" "ade",
                                        "\xC3\x98re", "NA\xC3\x8FVE", "se\xC3\xB1or"};
const std::vector<std::string> CJK = {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB",
                                      "\xE4\xB8\xAD\xE6\x96\x87", "\xED\x95\x9C\xEA\xB8\x80"};
// Characters above U+FFFF, two UTF-16 units each, so that lengths and cuts meet surrogate pairs.
const std::vector<std::string> ASTRAL = {"\xF0\x9F\x98\x80", "\xF0\x9D\x84\x9E", "\xF0\x9F\x8E\xB5"};
const std::vector<std::string> EXTENSIONS = {"docx", "html", "jpeg", "tar.gz", "txt", "jpg", "markdown", "c", "2"};

// One generator supplies every choice of the run, steps and contents as well as names. Adding,
// dropping or reordering a draw therefore changes all that follows under the same seed.
class NameDraw {
public:
    explicit NameDraw(std::uint32_t seed) : rng_(seed) {}

    // From 0 to n - 1. n must be at least 1, as n - 1 would wrap at zero; so `pick` needs a vector
    // that is not empty, and callers test `files` first.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    template <class T>
    const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }

    // A name of a class drawn at random, at most `units` UTF-16 units long;
    // a counter keeps names apart.
    std::string name(std::size_t units) {
        // Advances on every draw, including those `new_name` throws away, so a retry gets a new
        // number.
        const std::string n = std::to_string(++counter_);
        std::string out;
        switch (below(10)) {
            case 0: out = pick(WORDS) + n + "." + pick(EXTENSIONS); break;            // long extensions, dots
            case 1: out = "v" + n + ".2"; break;                                        // dotted, as folders are
            case 2: out = "." + lower(pick(WORDS)) + n; break;                          // leading dot
            case 3: out = "f" + n + (below(2) ? ".txt" : ""); break;                    // 8.3, lower case
            case 4: out = "Rd" + n + ".Txt"; break;                                     // 8.3, mixed case
            case 5: out = "UP" + n + ".TXT"; break;                                     // 8.3, upper case
            case 6: out = pick(LATIN) + " " + n + "." + pick(EXTENSIONS); break;
            case 7: out = pick(CJK) + n + (below(2) ? ".txt" : ""); break;
            case 8: out = pick(ASTRAL) + " " + n + "." + pick(EXTENSIONS); break;
            default: {                                                                  // as long as room allows
                // The number stands near the front so that cutting the end leaves it in place.
                // Filling stops at one unit short of the limit or beyond it; the last piece may
                // overshoot and is cut back below.
                out = pick(CJK) + n;
                while (utf16_units(out) + 1 < units) out += below(3) == 0 ? pick(ASTRAL) : pick(LATIN);
                break;
            }
        }
        while (utf16_units(out) > units) out = encode_prefix(out, utf16_units(out) - 1);
        while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
        return out;
    }

    // The length runs from 0 to `max` inclusive, so empty files occur, and zero bytes may stand
    // anywhere in the contents.
    std::string bytes(std::size_t max) {
        std::string out(below(max + 1), '\0');
        for (char& c : out) c = static_cast<char>(below(256));
        return out;
    }

private:
    static std::string lower(std::string s) {
        for (char& c : s) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return s;
    }
    // The longest prefix of whole characters within `units`.
    static std::string encode_prefix(const std::string& s, std::size_t units) {
        std::string out;
        std::size_t used = 0;
        for (char32_t c : decode(s)) {
            const std::size_t u = c >= 0x10000 ? 2 : 1;
            // Stops before a character that does not fit instead of splitting it: one ASCII letter
            // and an astral character, cut to two units, leave the letter alone.
            if (used + u > units) break;
            used += u;
            out += encode(c);
        }
        return out;
    }

    std::mt19937 rng_;
    unsigned counter_ = 0;
};

// ---- the model ------------------------------------------------------------------------

struct Model {
    Tree tree;  // by "/"-separated paths, as in name_peers.h

    std::vector<std::string> folders() const {
        // The root is the empty path and has no entry in the tree. Listing it here also means a
        // folder can be picked when the tree is empty.
        std::vector<std::string> out = {""};
        for (const auto& [path, bytes] : tree) {
            if (bytes == DIR) out.push_back(path);
        }
        return out;
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& [path, bytes] : tree) {
            if (bytes != DIR) out.push_back(path);
        }
        return out;
    }
    std::vector<std::string> names_in(const std::string& folder) const {
        std::vector<std::string> out;
        const std::string prefix = folder.empty() ? "" : folder + "/";
        for (const auto& [path, bytes] : tree) {
            // Keeps direct children: the path must start with the prefix and hold no further
            // slash. For folder "a", "a/b" passes, "a/b/c" does not, and the slash in the prefix
            // keeps out "ab/x".
            if (path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos) {
                out.push_back(path.substr(prefix.size()));
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Files and folders share one set of names, so either kind blocks a new name that differs from
    // it just in case.
    bool held(const std::string& folder, const std::string& name) const {
        for (const std::string& n : names_in(folder)) {
            if (fold(n) == fold(name)) return true;
        }
        return false;
    }
};

std::string join(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "/" + name; }

// Measures the form handed to the library, not the model's own path, because that is what the path
// limit applies to.
std::size_t path_units(const std::string& path) { return utf16_units(to_library_path(path)); }

// The path with every element in another case, as a user might type it.
std::string other_case_path(const std::string& path) { return to_library_path(swap_case(path)); }

// Besides reserved characters and trailing dots or spaces, this holds names over 255 units: 256
// letters, and 128 + 2 + 127 = 257 units. The last row is malformed UTF-8: a bad continuation, a
// lone one, an overlong slash, an encoded surrogate and a sequence cut short.
const std::vector<std::string> REFUSED = {
    "", ".", "..", "a*b.txt", "what?.txt", "pipe|.txt", "trail.", "trail ", "quote\".txt", "less<.txt",
    std::string(256, 'x'), std::string(128, 'x') + "\xF0\x9F\x98\x80" + std::string(127, 'x'),
    "bad\xC3(.txt", "lone\x80.txt", "over\xC0\xAF.txt", "surrogate\xED\xA0\x80.txt", "cut\xE6\x97.txt",
};

TEST(NameRoundTrip, DrawnNamesSurviveEveryOperation) {
    const std::uint32_t seed = seed_from_environment();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set FAT16_NAMES_SEED to repeat)");
    TestVolume image;
    VolumeState& v = format_and_mount(image);
    NameDraw draw(seed);
    Model model;

    auto check_everything = [&](int step) {
        EXPECT_TRUE(same_tree(library_tree(v), model.tree)) << "after step " << step;
        for (const std::string& folder : model.folders()) {
            EXPECT_EQ(library_listing(v, folder), model.names_in(folder)) << "listing " << folder << " after step " << step;
        }
    };
    auto new_name = [&](const std::string& folder) {
        // One unit more for the separator before the name. The caller must leave space, since the
        // subtraction below is unsigned.
        const std::size_t used = path_units(folder) + 1;
        for (;;) {
            std::string name = draw.name(std::min<std::size_t>(255, PATH_UNITS - used));
            if (!name.empty() && !model.held(folder, name)) return name;
        }
    };

    // The longest name the limits allow, in units and in bytes.
    const std::string longest = longest_cjk_name();
    EXPECT_EQ(file_create(v, to_library_path(longest).c_str()), FS_OK);
    if (!HasFailure()) model.tree[longest] = "";

    for (int step = 1; step <= STEPS; ++step) {
        // Copies taken before the step acts, so changing the tree further down does not disturb
        // the paths picked from them.
        const std::vector<std::string> folders = model.folders();
        const std::vector<std::string> files = model.files();
        const std::string folder = draw.pick(folders);
        // Leaves `new_name` at least 20 units once the separator is counted.
        const bool room = path_units(folder) + 20 < PATH_UNITS;
        switch (draw.below(8)) {
            case 0:
                // Folders nest six deep at most: a parent with four slashes has five elements, and
                // the new one is the sixth. Otherwise the step creates a file instead, if there is
                // room.
                if (room && std::count(folder.begin(), folder.end(), '/') < 5) {
                    const std::string name = new_name(folder);
                    ASSERT_EQ(dir_make(v, to_library_path(join(folder, name)).c_str()), FS_OK) << name;
                    // The model is keyed by the name as the volume will show it, not as given:
                    // "f7.txt" is kept as "F7.TXT", while "Rd7.Txt" stays as it is.
                    model.tree[join(folder, shown_after_normal_build(name))] = DIR;
                    break;
                }
                [[fallthrough]];
            case 1:
            case 2:
                if (room) {
                    const std::string name = new_name(folder);
                    const std::string path = join(folder, shown_after_normal_build(name));
                    const std::string bytes = draw.bytes(3000);
                    ASSERT_EQ(file_create(v, to_library_path(join(folder, name)).c_str()), FS_OK) << name;
                    TestFile slot;
                    ASSERT_EQ(slot.open(v, other_case_path(path).c_str()), FS_OK) << path;
                    EXPECT_EQ(file_write(slot, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         static_cast<std::uint32_t>(bytes.size())), bytes.size());
                    file_close(slot);
                    model.tree[path] = bytes;
                }
                break;
            case 3:  // a name held under another case is refused
                if (!files.empty()) {
                    const std::string path = draw.pick(files);
                    EXPECT_EQ(file_create(v, other_case_path(path).c_str()), FS_ERR) << path;
                } else if (!folder.empty()) {
                    EXPECT_EQ(dir_make(v, other_case_path(folder).c_str()), FS_ERR) << folder;
                }
                break;
            case 4:
                if (!files.empty()) {
                    const std::string path = draw.pick(files);
                    // Compared inside EXPECT_TRUE so that a mismatch does not print kilobytes of
                    // binary data.
                    EXPECT_TRUE(library_read(v, other_case_path(path)) == model.tree[path]) << path;
                }
                break;
            case 5:
                if (!files.empty()) {
                    const std::string path = draw.pick(files);
                    const std::string parent = path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/'));
                    // The old name is still in the model, so the new one cannot be the same name
                    // in another case. The file stays in its folder, and `file_rename` takes a
                    // bare name, not a path.
                    const std::string name = new_name(parent);
                    ASSERT_EQ(file_rename(v, other_case_path(path).c_str(), name.c_str()), FS_OK) << path << " to " << name;
                    model.tree[join(parent, shown_after_normal_build(name))] = model.tree[path];
                    model.tree.erase(path);
                }
                break;
            case 6:
                if (!files.empty()) {
                    const std::string path = draw.pick(files);
                    ASSERT_EQ(file_delete(v, other_case_path(path).c_str()), FS_OK) << path;
                    model.tree.erase(path);
                } else if (folders.size() > 1 && model.names_in(folder).empty() && !folder.empty()) {
                    // Reached when no file is left anywhere and the picked folder has no
                    // subfolders, so the removal must succeed.
                    ASSERT_EQ(dir_remove(v, other_case_path(folder).c_str()), FS_OK) << folder;
                    model.tree.erase(folder);
                }
                break;
            default: {  // names that must be refused change nothing
                const std::string bad = draw.pick(REFUSED);
                // The bad name is appended as raw bytes, without `join` or a conversion, so that
                // malformed sequences reach the library unaltered.
                const std::string path = to_library_path(folder) + (folder.empty() ? "" : "\\") + bad;
                EXPECT_NE(file_create(v, path.c_str()), FS_OK) << ::testing::PrintToString(bad);
                EXPECT_NE(dir_make(v, path.c_str()), FS_OK) << ::testing::PrintToString(bad);
                if (!files.empty()) {
                    EXPECT_NE(file_rename(v, to_library_path(draw.pick(files)).c_str(), bad.c_str()), FS_OK)
                        << ::testing::PrintToString(bad);
                }
                break;
            }
        }
        if (step % 250 == 0) check_everything(step);
        // Stops at the first failed step, since later ones would act on a volume the model no
        // longer describes.
        if (HasFailure()) return;
    }
    check_everything(STEPS);
}

}  // namespace
}  // namespace fat16::test::names
