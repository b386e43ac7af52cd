// The Wireshark dissector is Lua and cannot include the wire's headers: this
// reads its tables and holds them against bk_wire.h and bk_ext.h, so a number
// changed in one place and not the other fails here rather than in a capture.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "bk_ext.h"
#include "bk_wire.h"
#include "reliable/wire.h"

namespace {

// Pulls tables and numeric constants out of the dissector's Lua source with regular expressions
// and compares them with the C macros. Both tests load the whole file as one string, stop if it is
// empty, then query it through LuaTable and LuaNumber. A table or constant that isn't found comes
// back as an empty map or -1, so a renamed Lua declaration shows up as a failed comparison. No Lua
// is run, so the declarations must keep the literal form the patterns expect.
std::string ReadDissector() {
    std::ifstream in(FK_DISSECTOR_PATH);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The entries `[KEY] = "NAME"` of the Lua table `table` (keys in any base Lua reads).
std::map<unsigned long, std::string> LuaTable(const std::string& lua, const std::string& table) {
    std::map<unsigned long, std::string> entries;
    // The body ends at the first closing brace, so a nested table, or a brace inside a name, would
    // cut it short. Spacing around the equals sign must match exactly.
    const std::regex block("local " + table + " = \\{([^}]*)\\}");
    std::smatch m;
    if (!std::regex_search(lua, m, block)) return entries;
    // A named copy, because the regex iterators below point into it and into `entry` while they
    // run.
    const std::string body = m[1];
    const std::regex entry("\\[(0x[0-9A-Fa-f]+|[0-9]+)\\]\\s*=\\s*\"([^\"]*)\"");
    // Base 0 lets the prefix choose the base, so [0x10] and [16] give the same key. A repeated key
    // keeps its last name.
    for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it)
        entries[std::stoul((*it)[1].str(), nullptr, 0)] = (*it)[2].str();
    return entries;
}

// The value of `local NAME = NUMBER`, or -1.
long LuaNumber(const std::string& lua, const std::string& name) {
    // The hex form comes first: nothing is required after the number, so with decimal first 0x1F
    // would match as just 0.
    const std::regex def("local " + name + " = (0x[0-9A-Fa-f]+|[0-9]+)");
    std::smatch m;
    // The pattern takes no minus sign, so -1 can't be a value read from the file.
    return std::regex_search(lua, m, def) ? std::stol(m[1].str(), nullptr, 0) : -1;
}

TEST(WireTables, TheDissectorAgreesWithTheWireHeader) {
    const std::string lua = ReadDissector();
    ASSERT_FALSE(lua.empty()) << "cannot read " << FK_DISSECTOR_PATH;

    const std::map<unsigned long, std::string> types{{BK_CONNECT, "CONNECT"},
                                                     {BK_ACK, "ACK"},
                                                     {BK_DATA, "DATA"},
                                                     {BK_DISCONNECT, "DISCONNECT"},
                                                     {BK_RESEND, "RESEND"}};
    // Whole maps are compared, so an extra, missing or renamed type fails.
    EXPECT_EQ(LuaTable(lua, "TYPE_NAMES"), types);
    for (const auto& [type, name] : types) EXPECT_STREQ(wire::TypeName(static_cast<std::uint8_t>(type)), name.c_str());
    EXPECT_EQ(LuaNumber(lua, "TYPE_DATA"), BK_DATA);
    EXPECT_EQ(LuaNumber(lua, "TYPE_CONNECT"), BK_CONNECT);
    EXPECT_EQ(LuaNumber(lua, "TYPE_RESEND"), BK_RESEND);

    const std::map<unsigned long, std::string> flags = LuaTable(lua, "FLAG_NAMES");
    // Size and presence together pin the exact set of keys; the names' wording is left free.
    ASSERT_EQ(flags.size(), 4u);
    EXPECT_TRUE(flags.count(BK_FLAG_NONE) && flags.count(BK_FLAG_ACK_REQUEST) && flags.count(BK_FLAG_PC_CONTROL) &&
                flags.count(BK_FLAG_LAST));
    EXPECT_EQ(LuaNumber(lua, "FLAG_ACK"), BK_FLAG_ACK_REQUEST);
    EXPECT_EQ(LuaNumber(lua, "FLAG_LAST"), BK_FLAG_LAST);
    const std::map<unsigned long, std::string> shown = LuaTable(lua, "FLAG_SHORT");
    // The inner parentheses keep the macro from splitting the initializer at its commas.
    EXPECT_EQ(shown,
              (std::map<unsigned long, std::string>{{BK_FLAG_ACK_REQUEST, "ACK?"}, {BK_FLAG_PC_CONTROL, "control"}}));

    EXPECT_EQ(LuaNumber(lua, "HEADER_BYTES"), BK_HEADER_BYTES);
    EXPECT_EQ(LuaNumber(lua, "DEFAULT_PORT"), BK_DEFAULT_PORT);
}

// The extensions' numbers, against bk_ext.h, which both ends encode with.
TEST(WireTables, TheDissectorAgreesWithTheExtensionsHeader) {
    const std::string lua = ReadDissector();
    ASSERT_FALSE(lua.empty()) << "cannot read " << FK_DISSECTOR_PATH;
    EXPECT_EQ(LuaNumber(lua, "TYPE_ACK"), BK_ACK);
    EXPECT_EQ(LuaNumber(lua, "TYPE_DISCONNECT"), BK_DISCONNECT);
    // The first magic byte is the high one: 0x12 and 0x34 would make 0x1234.
    EXPECT_EQ(LuaNumber(lua, "EXT_MAGIC"), static_cast<long>((BK_EXT_MAGIC0 << 8) | BK_EXT_MAGIC1));
    EXPECT_EQ(LuaNumber(lua, "EXT_VERSION"), BK_EXT_VERSION);
    EXPECT_EQ(LuaNumber(lua, "EXT_BLOCK_BYTES"), BK_EXT_BLOCK_BYTES);
    EXPECT_EQ(LuaNumber(lua, "EXT_KIND_SELECTIVE"), BK_EXT_SELECTIVE);
    EXPECT_EQ(LuaNumber(lua, "EXT_KIND_REPORT"), BK_EXT_REPORT);
    EXPECT_EQ(LuaNumber(lua, "EXT_SELECTIVE_HEAD"), BK_EXT_SELECTIVE_HEAD);
    EXPECT_EQ(LuaNumber(lua, "EXT_SELECTIVE_TIMER"), BK_EXT_SELECTIVE_TIMER);
    EXPECT_EQ(LuaNumber(lua, "EXT_REPORT_BYTES"), BK_EXT_REPORT_BYTES);
    EXPECT_EQ(LuaNumber(lua, "EXT_LIST_AHEAD_BITS"), BK_SEQ_HALF_SPACE - 1);

    // Drops the display names, so they can be reworded without failing the test while a missing or
    // extra number still does.
    auto keys = [](const std::map<unsigned long, std::string>& table) {
        std::set<unsigned long> k;
        for (const auto& [key, name] : table) k.insert(key);
        return k;
    };
    EXPECT_EQ(keys(LuaTable(lua, "EXT_ROLE_NAMES")),
              (std::set<unsigned long>{BK_EXT_REQUEST, BK_EXT_ANSWER, BK_EXT_ACCEPT}));
    EXPECT_EQ(keys(LuaTable(lua, "EXT_KIND_NAMES")), (std::set<unsigned long>{BK_EXT_SELECTIVE, BK_EXT_REPORT}));
    EXPECT_EQ(keys(LuaTable(lua, "EXT_REPORT_STATUS_NAMES")),
              (std::set<unsigned long>{BK_EXT_REPORT_ALL, BK_EXT_REPORT_SHORT}));
}

}  // namespace
