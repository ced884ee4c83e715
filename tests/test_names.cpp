// Short entries, aliases, checksums and long-name slots, byte by byte.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "dir.h"

using namespace fat16;

namespace {

std::string eleven(const std::array<std::uint8_t, 32>& entry) {
    return std::string(reinterpret_cast<const char*>(entry.data()), 11);
}

std::uint16_t unit(const std::array<std::uint8_t, 32>& slot, int index) {
    static constexpr int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    return static_cast<std::uint16_t>(slot[at[index]] | (slot[at[index] + 1] << 8));
}

}  // namespace

TEST(ShortEntry, NameAndExtensionBytes) {
    struct Case {
        const char* name;
        const char* stored;
    } cases[] = {
        {"A", "A          "},
        {"FILE.HTML", "FILE    HTM"},  // the builder drops the fourth extension character
        {"A.B.C", "A       B.C"},
        {"NAME.", "NAME       "},
        {"README.TXT", "README  TXT"},
        {"abcdefgh.txt", "abcdefghtxt"},  // no case change here
    };
    VolumeState v{};  // no clock: no time stamps
    for (const Case& c : cases) {
        std::array<std::uint8_t, 32> entry;
        entry.fill(0xAA);
        EXPECT_EQ(dir_build_short_entry(v, entry, c.name, 0, 0, ATTR_ARCHIVE), FS_OK);
        EXPECT_EQ(eleven(entry), c.stored) << c.name;
    }
}

TEST(ShortEntry, FieldsAfterTheName) {
    std::array<std::uint8_t, 32> entry;
    entry.fill(0xAA);
    VolumeState v{};
    dir_build_short_entry(v, entry, "X.Y", 0x12345, 0xA1B2C3D4, ATTR_DIRECTORY);
    EXPECT_EQ(entry[11], 0x10);
    for (int i = 12; i < 26; ++i) EXPECT_EQ(entry[i], 0) << "byte " << i;  // no time stamps
    EXPECT_EQ(entry[26], 0x45);  // low 16 bits of the cluster only
    EXPECT_EQ(entry[27], 0x23);
    EXPECT_EQ(entry[28], 0xD4);
    EXPECT_EQ(entry[29], 0xC3);
    EXPECT_EQ(entry[30], 0xB2);
    EXPECT_EQ(entry[31], 0xA1);
}

TEST(Alias, FirstAliasOfAName) {
    struct Case {
        const char* name;
        const char* alias;
        std::uint8_t status;
    } cases[] = {
        {"CREATE_FOLDER_TEST", "CREATE~1   ", FS_OK},
        {"created_file.txt", "CREATE~1TXT", FS_OK},  // stored upper case, as PCs store it
        {"ABCDEFGHI.TXT", "ABCDEF~1TXT", FS_OK},
        {"ABCDEF", "ABCDEF~1   ", FS_OK},
        // Characters a short entry cannot hold become '_', and every alias has a tail.
        {"A B.TXT", "A_B~1   TXT", FS_OK},
        {"x+y,z;w=v[u]", "X_Y_Z_~1   ", FS_OK},
        {"AB.LONGEXTENSION", "AB~1    LON", FS_ERR},  // the extension lost characters
        {"archive.tar.gz", "ARCHIV~1TAR", FS_ERR},
        {"a.b.c", "A~1     B_C", FS_OK},               // a dot is no short-name character
        {".profile", "~1      PRO", FS_ERR},
        // One '_' for each character past ASCII, however many bytes or units it takes.
        {"\xC3\xA5XYZ long", "_XYZ_L~1   ", FS_OK},
        {"Caf\xC3\xA9.txt", "CAF_~1  TXT", FS_OK},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "___~1   TXT", FS_OK},
        {"\xF0\x9D\x84\x9Emusic.txt", "_MUSIC~1TXT", FS_OK},
        {"x.\xC3\xA9t\xC3\xA9", "X~1     _T_", FS_OK},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 11> alias;
        EXPECT_EQ(lfn_make_alias(c.name, 1, alias), c.status) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(alias.data()), 11), c.alias) << c.name;
    }
}

TEST(Alias, ChecksumOfKnownBytes) {
    std::array<std::uint8_t, 11> spaces;
    spaces.fill(' ');
    EXPECT_EQ(lfn_checksum(spaces), 0xF7);
    std::array<std::uint8_t, 11> one{};
    one[10] = 1;
    EXPECT_EQ(lfn_checksum(one), 1);
    one[10] = 0;
    one[0] = 1;
    EXPECT_EQ(lfn_checksum(one), 0x40);  // ten rotations right of the first byte
}

TEST(LongNameSlot, PiecesWithTerminatorAndPadding) {
    std::array<std::uint8_t, 32> slot;
    slot.fill(0xAA);
    lfn_fill_slot(slot, u"_TEST", 5, 0x42, 0x5A);
    EXPECT_EQ(slot[0], 0x42);
    EXPECT_EQ(slot[11], 0x0F);
    EXPECT_EQ(slot[12], 0);
    EXPECT_EQ(slot[13], 0x5A);
    EXPECT_EQ(slot[26], 0);
    EXPECT_EQ(slot[27], 0);
    const char* text = "_TEST";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(unit(slot, i), static_cast<std::uint16_t>(text[i]));
    EXPECT_EQ(unit(slot, 5), 0x0000);
    for (int i = 6; i < 13; ++i) EXPECT_EQ(unit(slot, i), 0xFFFF) << i;

    // Twelve characters: the terminator takes the thirteenth unit, no padding.
    lfn_fill_slot(slot, u"ABCDEFGHIJKL", 12, 0x42, 0);
    EXPECT_EQ(unit(slot, 11), 'L');
    EXPECT_EQ(unit(slot, 12), 0x0000);

    // Thirteen (or more: a piece is read no further): neither terminator nor padding.
    lfn_fill_slot(slot, u"ABCDEFGHIJKLMNOP", 16, 0x01, 0);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(unit(slot, i), 'A' + i);

    // Units are stored whole, surrogates as they come.
    lfn_fill_slot(slot, u"\u00FF\u65E5\xD834\xDD1E", 4, 0x41, 0);
    EXPECT_EQ(unit(slot, 0), 0x00FF);
    EXPECT_EQ(unit(slot, 1), 0x65E5);
    EXPECT_EQ(unit(slot, 2), 0xD834);
    EXPECT_EQ(unit(slot, 3), 0xDD1E);
    EXPECT_EQ(unit(slot, 4), 0x0000);
}
