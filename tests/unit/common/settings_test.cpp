/*
 * Checks how the nine settings travel between memory and a text file of whitespace-separated
 * words: what loading accepts, what it replaces with defaults and reports, and what saving writes
 * back. Most tests put bytes into a temporary folder of their own, load them into a fresh
 * Settings, and compare a plain copy of the fields with the expected ones; several then save and
 * load again to show that the result is stable. The later tests cover the setting table and
 * command-line overrides, which reach the same fields by row. Fields are numbered from 1 in file
 * order: mode, address, port, delay, packet length, buffer, block, queue, text flag.
 */
#include "common/settings.h"

#include "common/setting_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// In SettingsProblem's own namespace, so GoogleTest's messages find it.
std::ostream& operator<<(std::ostream& os, const SettingsProblem& p) {
    // The kind goes out as its number, so a failure message has to be matched against the order of
    // the enum.
    return os << "{kind " << static_cast<int>(p.kind) << ", field " << p.field << ", line " << p.line << ", word '"
              << p.word << "', read " << p.read << ", used " << p.used << "}";
}

namespace {

// Owns one folder for the life of a test. Do not copy it: both destructors would remove the same
// folder.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/fk-settings-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Removes the contents too, since tests leave a config file or even a nested folder inside.
    ~TempDir() { std::filesystem::remove_all(path); }
    // Builds the path without creating anything, which is how a test gets a missing file: it skips
    // write().
    std::filesystem::path file() const { return path / "config.cfg"; }
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next call reads it. A char pointer converted to this string argument ends at its first
    // NUL.
    void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream ss;
        // Copying an empty or unopened file sets the fail bit on ss, but str() still returns an
        // empty string, so a missing file reads as "".
        ss << in.rdbuf();
        return ss.str();
    }
};

// Plain values in file order. Cases fill them by position, so moving a member changes the meaning
// of each case.
struct Values {
    bool secure;
    std::string ip;
    int port, delay, length, buffer, block, queue;
    bool text;
};

Values Read(const Settings& s) {
    // The order must follow the members of Values: six neighbours are int, and two swapped ones
    // would still compile.
    return {s.secure_mode, s.target_ip,  s.port,       s.packet_delay, s.packet_length,
            s.buffer_size, s.block_size, s.queue_size, s.save_as_text};
}

// Uses EXPECT, not ASSERT, so one run shows every field that differs. A failure is located in this
// helper, so callers that loop over cases add a SCOPED_TRACE to tell which case it was.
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
    // The return value says whether a file was read, not whether the settings are usable: it is
    // false here, yet the defaults are filled in.
    EXPECT_FALSE(LoadSettings(s, dir.file()));
    ExpectValues(s, {false, kDefaultTargetIp, 32222, 0, 850, 10, 5, 10000, false});
    ASSERT_TRUE(SaveSettings(s, dir.file()));
    EXPECT_EQ(dir.read(),
              std::string("0\r\n") + kDefaultTargetIp + "\r\n32222\r\n0\r\n850\r\n10\r\n5\r\n10000\r\n0\r\n");
}

TEST(Settings, ReadingIsLayoutFreeAndUsesIntegerPrefixes) {
    // The number's prefix picks its base: 0x7DDE is 7*4096 + 13*256 + 13*16 + 14 = 32222, and 010
    // is octal 8. Flags are true for a nonzero number, so 2 turns the mode on and 7 the text flag.
    struct Case {
        const char* name;
        const char* file;
        Values expected;
    } cases[] = {
        {"one line, hex and octal",
         "2 127.0.0.1 0x7DDE 010 850 10 5 10000 0",
         {true, "127.0.0.1", 32222, 8, 850, 10, 5, 10000, false}},
        {"saved form",
         "1\r\n10.0.0.7\r\n40000\r\n3\r\n1400\r\n64\r\n16\r\n2000000\r\n1\r\n",
         {true, "10.0.0.7", 40000, 3, 1400, 64, 16, 2000000, true}},
        {"spread over lines and tabs, rest ignored",
         "0\n\n host.example \t 0X10\n0 1 2 3 4 7 trailing words",
         {false, "host.example", 16, 0, 1, 2, 3, 4, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no case can read what an earlier one left.
        TempDir dir;
        dir.write(c.file);
        Settings s;
        EXPECT_TRUE(LoadSettings(s, dir.file()));
        ExpectValues(s, c.expected);
    }
}

TEST(Settings, ValuesTheFileLacksTakeTheirDefaults) {
    struct Case {
        const char* name;
        const char* file;
        Values expected;  // fields not read keep the defaults
    } cases[] = {
        {"only five values", "1 127.0.0.1 32222 4 900", {true, "127.0.0.1", 32222, 4, 900, 10, 5, 10000, false}},
        {"five lines",
         "1\r\n127.0.0.1\r\n4000\r\n4\r\n900\r\n",
         {true, "127.0.0.1", 4000, 4, 900, 10, 5, 10000, false}},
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
        // The defaults were written out by the save, so this second load finds nine values even
        // where the first file was empty.
        LoadSettings(again, dir.file());
        ExpectValues(again, c.expected);
    }
}

// The file holds the address as one word; written as typed, an address with a
// blank in it (or none at all) shifted every field after it on the next start.
TEST(Settings, AnAddressIsWrittenAsTheOneWordTheReaderTakes) {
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
        // Port and queue differ from their defaults of 32222 and 10000, so a shift of the fields
        // after the address would show up in the comparison.
        s.port = 4000;
        s.queue_size = 77;
        ASSERT_TRUE(SaveSettings(s, dir.file()));
        Settings again;
        LoadSettings(again, dir.file());
        ExpectValues(again, {false, c.read_back, 4000, 0, 850, 10, 5, 77, false});
    }
    // An address word that starts with a NUL byte names none: it keeps its default, the rest is read.
    TempDir dir;
    // Joined from pieces because a single literal with the NUL inside would be cut there when
    // converted to a string.
    dir.write(std::string("1 ") + '\0' + "x 4000 1 2 3 4 5 1");
    Settings s;
    const SettingsFileReport report = ReadSettingsFile(s, dir.file());
    ExpectValues(s, {true, kDefaultTargetIp, 4000, 1, 2, 3, 4, 5, true});
    // ASSERT, because the next line indexes the first problem.
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].field, 2);
}

TEST(Settings, AddressIsWindows1250OnDiskAndAnyLengthIsReadWhole) {
    TempDir dir;
    const std::string long_name(80, 'a');
    // The address word is 84 bytes on disk: one for the accented letter, three for "ip." and 80
    // for the name.
    dir.write(
        "0 \xE8"
        "ip." +
        long_name + " 1 2 3 4 5 6 0");
    Settings s;
    LoadSettings(s, dir.file());
    EXPECT_EQ(s.target_ip, "\xC4\x8Dip." + long_name);  // č in UTF-8
    // Port 1 is the word right after the long name, so no leftover of the name was taken for a
    // number.
    EXPECT_EQ(s.port, 1);
    ASSERT_TRUE(SaveSettings(s, dir.file()));
    // Five bytes: "0", CR, LF, the single byte E8 and "i". Had the UTF-8 form been written, C4 8D
    // would stand in place of E8.
    EXPECT_EQ(dir.read().substr(0, 5), "0\r\n\xE8i");
}

TEST(Settings, SaveReportsAFileThatCannotBeWritten) {
    Settings s;
    SetDefaultSettings(s);
    EXPECT_FALSE(SaveSettings(s, "/nonexistent-dir/config.cfg"));
}

TEST(Settings, SaveReplacesTheFileWholeAndLeavesNothingElse) {
    TempDir dir;
    dir.write("1 10.0.0.7 1 2 3 4 5 6 1");
    // 0640 is neither the 0600 that mkstemp gives nor the 0644 of a new file under the common
    // umask 022, so it can match only if the save keeps the old file's mode.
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
    // The file inside matters: a plain remove would succeed on an empty folder but fails on this
    // one.
    std::ofstream(dir.file() / "keep") << "old";
    Settings s;
    SetDefaultSettings(s);
    EXPECT_FALSE(SaveSettings(s, dir.file()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file()));
    EXPECT_TRUE(std::filesystem::exists(dir.file() / "keep"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path)) ++entries;
    // The one entry is the folder itself; the iterator does not descend, so "keep" is not counted,
    // and a leftover temporary file would make it 2.
    EXPECT_EQ(entries, 1u);
}

// Expected report for a file that ends early. Only the first absent field is named: after five
// values that is field 6, while 7 to 9 take their defaults with no entry of their own. The other
// members keep their initial values.
SettingsProblem Missing(int field) {
    SettingsProblem p;
    p.kind = SettingsProblemKind::kMissing;
    p.field = field;
    return p;
}

// A value that does not convert costs its own field only: the ones after it
// are still read, and the report names its field, line and word.
TEST(Settings, EachUnreadableValueIsReportedAndCostsOnlyItsOwnField) {
    using K = SettingsProblemKind;
    const struct {
        const char* name;
        std::string file;
        Values expected;
        std::vector<SettingsProblem> problems;
    } cases[] = {
        {"a clean file",
         "1\r\n10.0.0.7\r\n4000\r\n0\r\n1400\r\n64\r\n16\r\n2000\r\n1\r\n",
         {true, "10.0.0.7", 4000, 0, 1400, 64, 16, 2000, true},
         {}},
        {"a word for the mode keeps the target and every other line",
         "reliable\r\n10.0.0.7\r\n4000\r\n0\r\n1400\r\n64\r\n16\r\n2000\r\n1\r\n",
         {false, "10.0.0.7", 4000, 0, 1400, 64, 16, 2000, true},
         {{.kind = K::kUnreadable, .field = 1, .line = 1, .word = "reliable"}}},
        {"number followed by letters",
         "0 127.0.0.1 12abc 5 6 7 8 9 1",
         {false, "127.0.0.1", 32222, 5, 6, 7, 8, 9, true},
         {{.kind = K::kUnreadable, .field = 3, .line = 1, .word = "12abc"}}},
        {"two bad lines, each named",
         "0\n10.0.0.7\n\nport\n0\n1400\n64\n16\n1e6\n0\n",
         {false, "10.0.0.7", 32222, 0, 1400, 64, 16, 10000, false},
         {{.kind = K::kUnreadable, .field = 3, .line = 4, .word = "port"},
          {.kind = K::kUnreadable, .field = 8, .line = 9, .word = "1e6"}}},
        {"a number beyond 32 bits",
         "0 10.0.0.7 1 2 3 4 0x100000000 6 0",
         {false, "10.0.0.7", 1, 2, 3, 4, 5, 6, false},
         {{.kind = K::kUnreadable, .field = 7, .line = 1, .word = "0x100000000"}}},
        {"a flag that is not a number",
         "1 10.0.0.7 1 2 3 4 5 6 yes",
         {true, "10.0.0.7", 1, 2, 3, 4, 5, 6, false},
         {{.kind = K::kUnreadable, .field = 9, .line = 1, .word = "yes"}}},
        {"five lines",
         "1\r\n127.0.0.1\r\n4000\r\n4\r\n900\r\n",
         {true, "127.0.0.1", 4000, 4, 900, 10, 5, 10000, false},
         {Missing(6)}},
        {"empty file", "", {false, kDefaultTargetIp, 32222, 0, 850, 10, 5, 10000, false}, {Missing(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write(c.file);
        Settings s;
        const SettingsFileReport report = ReadSettingsFile(s, dir.file());
        // An empty file still counts as opened; that its values are absent is told by the problems
        // list.
        EXPECT_TRUE(report.opened);
        ExpectValues(s, c.expected);
        EXPECT_EQ(report.problems, c.problems);
        // What goes back at exit reads again without a problem.
        ASSERT_TRUE(SaveSettings(s, dir.file()));
        Settings again;
        // The save wrote the defaults in place of the bad words, so the complaint is not repeated
        // on the next read.
        EXPECT_EQ(ReadSettingsFile(again, dir.file()).problems, std::vector<SettingsProblem>{});
        ExpectValues(again, c.expected);
    }
}

// Only the low 16 bits of the port are ever bound: a port outside 1 to 65535
// becomes that port (or the default, when they are 0) and is reported, so no
// display shows a port other than the one in use.
TEST(Settings, APortOutOfRangeBecomesThePortInUseAndIsReported) {
    // 99999999 is 1525*65536 + 57599, so 57599 is used; -1 has all 16 low bits set and gives
    // 65535. 65536, 0 and -65536 have low bits of 0 and fall back to 32222.
    const struct {
        std::int64_t in_file;
        std::int32_t used;
        bool reported;
    } cases[] = {
        {99999999, 57599, true}, {-1, 65535, true},     {98304, 32768, true}, {65536, 32222, true},
        {0, 32222, true},        {-65536, 32222, true}, {1, 1, false},        {65535, 65535, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in_file);
        EXPECT_EQ(PortInUse(c.in_file), c.used);
        TempDir dir;
        dir.write("0 127.0.0.1 " + std::to_string(c.in_file) + " 0 850 10 5 10000 0");
        Settings s;
        const SettingsFileReport report = ReadSettingsFile(s, dir.file());
        EXPECT_EQ(s.port.load(), c.used);
        EXPECT_EQ(s.queue_size.load(), 10000) << "the fields after the port are read";
        std::vector<SettingsProblem> expected;
        // The expected entry carries both numbers, the one in the file and the port that replaced
        // it.
        if (c.reported)
            expected.push_back({.kind = SettingsProblemKind::kPortOutOfRange,
                                .field = 3,
                                .line = 1,
                                .word = std::to_string(c.in_file),
                                .read = c.in_file,
                                .used = c.used});
        EXPECT_EQ(report.problems, expected);
    }
}

TEST(Settings, PortUsesItsLow16Bits) {
    Settings s;
    // Assigned directly, the field takes the raw number with no range check by the file reader, so
    // udp_port() has to do the cut: 98304 - 65536 = 32768.
    s.port = 98304;
    EXPECT_EQ(s.udp_port(), 32768);
    s.port = -1;
    EXPECT_EQ(s.udp_port(), 65535);
}

// Each row of the setting table names its own field and line: a value set
// through a row changes exactly that line of the file, reads back through the
// same row, and a copy carries it; nothing else moves.
TEST(Settings, EachTableRowOwnsOneFieldAndOneLine) {
    TempDir dir;
    Settings defaults;
    SetDefaultSettings(defaults);
    const std::string default_text = SettingsFileText(defaults);
    // Splits at CR LF and drops whatever follows the last one, so a final line without its ending
    // would be missing from the count below.
    const auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t from = 0, to; (to = text.find("\r\n", from)) != std::string::npos; from = to + 2)
            out.push_back(text.substr(from, to - from));
        return out;
    };
    // Must hold before the loop, which uses row.line - 1 as an index into these lines.
    ASSERT_EQ(lines(default_text).size(), kSettingCount);
    for (const SettingRow& row : kSettingRows) {
        SCOPED_TRACE(row.name);
        // Picks a value that is sure to differ from the row's default: a flag is flipped, a number
        // raised by 7 (850 becomes 857), so the change must be visible in the text.
        const SettingValue changed = row.type == SettingType::kFlag   ? SettingValue(row.default_number == 0)
                                     : row.type == SettingType::kText ? SettingValue(std::string("10.1.2.3"))
                                                                      : SettingValue(row.default_number + 7);
        Settings s;
        SetDefaultSettings(s);
        SetSetting(s, row, changed);
        // Starts from the default lines and replaces one, so comparing the whole list also catches
        // a row that touches another row's line.
        std::vector<std::string> expected = lines(default_text);
        expected[static_cast<std::size_t>(row.line - 1)] =
            row.type == SettingType::kFlag   ? (std::get<bool>(changed) ? "1" : "0")
            : row.type == SettingType::kText ? std::get<std::string>(changed)
                                             : std::to_string(std::get<std::int32_t>(changed));
        EXPECT_EQ(lines(SettingsFileText(s)), expected);
        ASSERT_TRUE(SaveSettings(s, dir.file()));
        Settings back;
        EXPECT_TRUE(ReadSettingsFile(back, dir.file()).problems.empty());
        EXPECT_EQ(GetSetting(back, row), changed);
        Settings copy;
        // The copy starts from the defaults, so the changed value can reach it only through
        // CopySettings.
        SetDefaultSettings(copy);
        CopySettings(s, copy);
        EXPECT_EQ(SettingsFileText(copy), SettingsFileText(s));
    }
}

// A command line's overrides change only the rows they name.
TEST(Settings, OverridesChangeOnlyTheRowsTheyName) {
    Settings s;
    SetDefaultSettings(s);
    SettingOverrides o;
    // Indexes count from 0 while fields count from 1: index 0 is the mode and index 2 the port.
    // Entries left unset leave their settings alone.
    o.values[0] = SettingValue(true);
    o.values[2] = SettingValue(std::int32_t{40000});
    ApplySettingOverrides(o, s);
    ExpectValues(s, {true, kDefaultTargetIp, 40000, 0, 850, 10, 5, 10000, false});
}

}  // namespace
