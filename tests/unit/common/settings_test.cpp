/*
 * Puts small config files into a temporary directory and checks what LoadSettings makes of them
 * and what SaveSettings writes back. A file is nine values in a fixed order: secure flag, address,
 * port, delay, length, buffer, block, queue and text flag. Position alone gives a value its
 * meaning, so many cases check that one odd value does not push the later ones into the wrong
 * fields.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A fresh directory for each object, removed with its contents at the end of the scope, so cases
// cannot see each other's files.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/fk-settings-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path file() const { return path / "config.cfg"; }
    // The unnamed stream closes at the end of the statement, so the text is in the file before a
    // test loads it.
    void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// The members stand in the file's order, so a braced list of expected values reads like the file
// itself.
struct Values {
    bool secure;
    std::string ip;
    int port, delay, length, buffer, block, queue;
    bool text;
};

Values Read(const Settings& s) {
    return {s.secure_mode, s.target_ip,  s.port,       s.packet_delay, s.packet_length,
            s.buffer_size, s.block_size, s.queue_size, s.save_as_text};
}

void ExpectValues(const Settings& s, const Values& v) {
    const Values got = Read(s);
    EXPECT_EQ(got.secure, v.secure);
    EXPECT_EQ(got.ip, v.ip);
    EXPECT_EQ(got.port, v.port);
    EXPECT_EQ(got.delay, v.delay);
    EXPECT_EQ(got.length, v.length);
    EXPECT_EQ(got.buffer, v.buffer);
    EXPECT_EQ(got.block, v.block);
    EXPECT_EQ(got.queue, v.queue);
    EXPECT_EQ(got.text, v.text);
}

TEST(Settings, MissingFileGivesDefaultsAndSavesNineCrLfLines) {
    TempDir dir;
    Settings s;
    // False means there was no file, yet the settings are filled with defaults all the same; an
    // empty file, further down, gives the same values but returns true.
    EXPECT_FALSE(LoadSettings(s, dir.file()));
    ExpectValues(s, {false, kDefaultTargetIp, 32222, 0, 850, 10, 5, 10000, false});
    ASSERT_TRUE(SaveSettings(s, dir.file()));
    EXPECT_EQ(dir.read(),
              std::string("0\r\n") + kDefaultTargetIp + "\r\n32222\r\n0\r\n850\r\n10\r\n5\r\n10000\r\n0\r\n");
}

TEST(Settings, ReadingIsLayoutFreeAndUsesIntegerPrefixes) {
    // Numbers follow C prefixes: 0x7DDE is 32222, 010 is octal 8 and 0X10 is 16. For the two flags
    // any number but 0 counts as true, such as the 2 and the 7 here, and a port of -5 is kept as
    // read.
    struct Case {
        const char* name;
        const char* file;
        Values expected;
    } cases[] = {
        {"one line, hex and octal",
         "2 127.0.0.1 0x7DDE 010 850 10 5 10000 0",
         {true, "127.0.0.1", 32222, 8, 850, 10, 5, 10000, false}},
        {"saved form",
         "1\r\n10.0.0.7\r\n-5\r\n3\r\n1400\r\n64\r\n16\r\n2000000\r\n1\r\n",
         {true, "10.0.0.7", -5, 3, 1400, 64, 16, 2000000, true}},
        {"spread over lines and tabs, rest ignored",
         "0\n\n host.example \t 0X10\n0 1 2 3 4 7 trailing words",
         {false, "host.example", 16, 0, 1, 2, 3, 4, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write(c.file);
        Settings s;
        EXPECT_TRUE(LoadSettings(s, dir.file()));
        ExpectValues(s, c.expected);
    }
}

TEST(Settings, ValuesTheFileLacksTakeTheirDefaults) {
    // Reading stops at the first value that does not parse cleanly. "12abc" still yields port 12,
    // but the 5 after it is not taken as the delay, which stays 0. With "x" in front, even the
    // good address behind it is passed over.
    struct Case {
        const char* name;
        const char* file;
        Values expected;  // fields not read keep the defaults
    } cases[] = {
        {"only five values", "1 127.0.0.1 32222 4 900", {true, "127.0.0.1", 32222, 4, 900, 10, 5, 10000, false}},
        {"five lines",
         "1\r\n127.0.0.1\r\n4000\r\n4\r\n900\r\n",
         {true, "127.0.0.1", 4000, 4, 900, 10, 5, 10000, false}},
        {"number followed by letters",
         "0 127.0.0.1 12abc 5 6 7 8 9 1",
         {false, "127.0.0.1", 12, 0, 850, 10, 5, 10000, false}},
        {"unreadable first value",
         "x 127.0.0.1 1 2 3 4 5 6 1",
         {false, kDefaultTargetIp, 32222, 0, 850, 10, 5, 10000, false}},
        {"empty file", "", {false, kDefaultTargetIp, 32222, 0, 850, 10, 5, 10000, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write(c.file);
        Settings s;  // zero, false and empty, as before the first load
        EXPECT_TRUE(LoadSettings(s, dir.file()));
        ExpectValues(s, c.expected);
        // What goes back at exit is what was read, defaults included: never a zero port or queue.
        ASSERT_TRUE(SaveSettings(s, dir.file()));
        Settings again;
        LoadSettings(again, dir.file());
        ExpectValues(again, c.expected);
    }
}

// The file holds the address as one word; written as typed, an address with a
// blank in it (or none at all) shifted every field after it on the next start.
TEST(Settings, AnAddressIsWrittenAsTheOneWordTheReaderTakes) {
    // Only the first word of the typed text survives, and text without a word becomes the default
    // address.
    const struct {
        const char* name;
        std::string typed;
        std::string read_back;
    } cases[] = {
        {"empty", "", kDefaultTargetIp},
        {"blanks only", " \t ", kDefaultTargetIp},
        {"two words", "10.0.0.2 board", "10.0.0.2"},
        {"leading blank", " 10.0.0.3", "10.0.0.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Settings s;
        SetDefaultSettings(s);
        s.target_ip = c.typed;
        // The port and queue size differ from their defaults, so a shifted field, or a fall back
        // to defaults, would show after the reload.
        s.port = 4000;
        s.queue_size = 77;
        ASSERT_TRUE(SaveSettings(s, dir.file()));
        Settings again;
        LoadSettings(again, dir.file());
        ExpectValues(again, {false, c.read_back, 4000, 0, 850, 10, 5, 77, false});
    }
    // An address word that starts with a NUL byte names none: it and what follows keep their defaults.
    TempDir dir;
    // Joined from std::string pieces, since a plain literal would end at the NUL. The 1 before it
    // has already been read, so the secure flag stays true while port 4000 is ignored.
    dir.write(std::string("1 ") + '\0' + "x 4000 1 2 3 4 5 1");
    Settings s;
    LoadSettings(s, dir.file());
    ExpectValues(s, {true, kDefaultTargetIp, 32222, 0, 850, 10, 5, 10000, false});
}

TEST(Settings, AddressIsWindows1250OnDiskAndAnyLengthIsReadWhole) {
    TempDir dir;
    const std::string long_name(80, 'a');
    dir.write(
        "0 \xE8"
        "ip." +
        long_name + " 1 2 3 4 5 6 0");
    Settings s;
    LoadSettings(s, dir.file());
    EXPECT_EQ(s.target_ip, "\xC4\x8Dip." + long_name);  // č in UTF-8
    EXPECT_EQ(s.port, 1);
    ASSERT_TRUE(SaveSettings(s, dir.file()));
    // Three bytes for "0" and its line end, then the address: č is again the single byte E8, not
    // the two UTF-8 bytes held in memory.
    EXPECT_EQ(dir.read().substr(0, 5), "0\r\n\xE8i");
}

TEST(Settings, SaveReportsAFileThatCannotBeWritten) {
    Settings s;
    SetDefaultSettings(s);
    // The parent directory does not exist, so nothing can be created there.
    EXPECT_FALSE(SaveSettings(s, "/nonexistent-dir/config.cfg"));
}

TEST(Settings, SaveReplacesTheFileWholeAndLeavesNothingElse) {
    TempDir dir;
    dir.write("1 10.0.0.7 1 2 3 4 5 6 1");
    // A mode set on purpose: a save that puts a new file in place of the old one has to carry it
    // over.
    std::filesystem::permissions(dir.file(), std::filesystem::perms(0640));
    Settings s;
    SetDefaultSettings(s);
    s.target_ip = "127.0.0.1";
    ASSERT_TRUE(SaveSettings(s, dir.file()));
    EXPECT_EQ(dir.read(), SettingsFileText(s));
    EXPECT_EQ(std::filesystem::status(dir.file()).permissions(), std::filesystem::perms(0640));
    // No temporary file stays behind next to it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"config.cfg"});
}

TEST(Settings, AFailedSaveKeepsTheOldFile) {
    // The new text cannot take the place of what is there (a folder in the way):
    // what was there stays as it was, and no temporary file is left.
    TempDir dir;
    std::filesystem::create_directory(dir.file());
    std::ofstream(dir.file() / "keep") << "old";
    Settings s;
    SetDefaultSettings(s);
    EXPECT_FALSE(SaveSettings(s, dir.file()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file()));
    EXPECT_TRUE(std::filesystem::exists(dir.file() / "keep"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path)) ++entries;
    // The one entry is the config.cfg folder itself; a leftover temporary file would make it two.
    EXPECT_EQ(entries, 1u);
}

TEST(Settings, PortUsesItsLow16Bits) {
    Settings s;
    // 98304 is 0x18000, whose low 16 bits are 0x8000, or 32768; -1 has all bits set and gives
    // 65535.
    s.port = 98304;
    EXPECT_EQ(s.udp_port(), 32768);
    s.port = -1;
    EXPECT_EQ(s.udp_port(), 65535);
}

}  // namespace
