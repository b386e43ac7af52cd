// The Wireshark dissector is Lua and cannot include the wire's header: this
// reads its tables and holds them against bk_wire.h, so a number changed in
// one place and not the other fails here rather than in a capture.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "bk_wire.h"
#include "reliable/wire.h"

namespace {

std::string ReadDissector() {
    std::ifstream in(FK_DISSECTOR_PATH);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The entries `[KEY] = "NAME"` of the Lua table `table` (keys in any base Lua reads).
std::map<unsigned long, std::string> LuaTable(const std::string& lua, const std::string& table) {
    std::map<unsigned long, std::string> entries;
    const std::regex block("local " + table + " = \\{([^}]*)\\}");
    std::smatch m;
    if (!std::regex_search(lua, m, block)) return entries;
    const std::string body = m[1];
    const std::regex entry("\\[(0x[0-9A-Fa-f]+|[0-9]+)\\]\\s*=\\s*\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it)
        entries[std::stoul((*it)[1].str(), nullptr, 0)] = (*it)[2].str();
    return entries;
}

// The value of `local NAME = NUMBER`, or -1.
long LuaNumber(const std::string& lua, const std::string& name) {
    const std::regex def("local " + name + " = (0x[0-9A-Fa-f]+|[0-9]+)");
    std::smatch m;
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
    EXPECT_EQ(LuaTable(lua, "TYPE_NAMES"), types);
    for (const auto& [type, name] : types) EXPECT_STREQ(wire::TypeName(static_cast<std::uint8_t>(type)), name.c_str());
    EXPECT_EQ(LuaNumber(lua, "TYPE_DATA"), BK_DATA);
    EXPECT_EQ(LuaNumber(lua, "TYPE_CONNECT"), BK_CONNECT);
    EXPECT_EQ(LuaNumber(lua, "TYPE_RESEND"), BK_RESEND);

    const std::map<unsigned long, std::string> flags = LuaTable(lua, "FLAG_NAMES");
    ASSERT_EQ(flags.size(), 3u);
    EXPECT_TRUE(flags.count(BK_FLAG_NONE) && flags.count(BK_FLAG_ACK_REQUEST) && flags.count(BK_FLAG_PC_CONTROL));
    const std::map<unsigned long, std::string> shown = LuaTable(lua, "FLAG_SHORT");
    EXPECT_EQ(shown,
              (std::map<unsigned long, std::string>{{BK_FLAG_ACK_REQUEST, "ACK?"}, {BK_FLAG_PC_CONTROL, "control"}}));

    EXPECT_EQ(LuaNumber(lua, "HEADER_BYTES"), BK_HEADER_BYTES);
    EXPECT_EQ(LuaNumber(lua, "DEFAULT_PORT"), BK_DEFAULT_PORT);
}

}  // namespace
