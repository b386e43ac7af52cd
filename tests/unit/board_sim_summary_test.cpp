// board-sim's summary: the text line that scripts and the benchmark read stays
// byte for byte what it was, and --json gives the same as valid JSON, also for
// file names that are not UTF-8.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "board_job.h"
#include "options.h"

namespace {

boardsim::Summary Example() {
    boardsim::Summary s;
    s.program = "board-sim";
    s.result = "ok";
    s.mode = "reliable";
    s.stats.rx_datagrams = 10;
    s.stats.rx_bytes = 8460;
    s.stats.tx_datagrams = 12;
    s.stats.tx_bytes = 1700;
    s.stats.retransmitted = 3;
    s.stats.resend_asked = 2;
    s.stats.resend_served = 1;
    s.stats.gobacks = 1;
    s.stats.repeat_serves = 1;
    s.stats.acks_sent = 4;
    s.faults.dropped = 5;
    s.faults.duplicated = 6;
    s.faults.reordered = 7;
    s.faults.delayed = 8;
    s.disconnect = "confirmed";
    // 2^64 - 1, the largest 64-bit value: a detour through a signed or floating-point type would
    // change the digits.
    s.seed = 18446744073709551615u;
    s.rx_sha256 = "ab";
    s.pc_address = "10.0.0.1";
    s.bind_address = "0.0.0.0";
    s.port = 32222;
    return s;
}

TEST(BoardSimSummary, TextLineKeepsItsFields) {
    boardsim::Summary s = Example();
    // Compared whole, so a renamed, moved or added field fails here. Fields that Example() leaves
    // unset still appear, socket_errors as 0 and tx_sha256 as a dash, and acks_sent is set to 4
    // but has no place in this line.
    EXPECT_EQ(boardsim::SummaryLine(s),
              "board-sim: result=ok mode=reliable rx_datagrams=10 rx_bytes=8460 tx_datagrams=12 tx_bytes=1700 "
              "retransmitted=3 resend_asked=2 resend_served=1 gobacks=1 dropped=5 duplicated=6 reordered=7 "
              "delayed=8 disconnect=confirmed socket_errors=0 seed=18446744073709551615 sha256=ab tx_sha256=- "
              "repeat_serves=1\n");
    s.tx_sha256 = "cd";
    // The blanks on both sides pin the complete field, not just a part of a longer value.
    EXPECT_NE(boardsim::SummaryLine(s).find(" tx_sha256=cd "), std::string::npos);
}

TEST(BoardSimSummary, JsonIsOneValidObjectWhateverTheFileNames) {
    boardsim::Summary s = Example();
    s.save_path = std::string("out-\xff\xfe-\"q\".bin");  // not UTF-8, and a quote
    const std::string text = boardsim::SummaryJson(s);
    ASSERT_EQ(text.back(), '\n');
    // The first newline is also the last character, so a reader can take the object as a single
    // line.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    const auto j = nlohmann::json::parse(text);  // throws on invalid JSON
    EXPECT_EQ(j.at("result"), "ok");
    EXPECT_EQ(j.at("rx_bytes"), 8460);
    // Read back as an unsigned 64-bit integer, because a double holds only 53 bits exactly and
    // would round this seed.
    EXPECT_EQ(j.at("seed").get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(j.at("dropped"), 5);
    EXPECT_EQ(j.at("acks_sent"), 4);
    // What the text line shows as a dash is null here.
    EXPECT_TRUE(j.at("tx_sha256").is_null());
    EXPECT_TRUE(j.at("send").is_null());
    // Each bad byte is replaced on its own: two bytes in, two U+FFFD out, at three UTF-8 bytes
    // apiece. The quote comes back unchanged after unescaping.
    EXPECT_EQ(j.at("save"), "out-\xEF\xBF\xBD\xEF\xBF\xBD-\"q\".bin") << "bad bytes become U+FFFD";
    EXPECT_EQ(j.at("port"), 32222);
}

TEST(BoardSimSummary, JsonIsAskedForByAnOption) {
    // The first element takes the place of argv[0], the program name.
    const auto parsed = boardsim::ParseOptions({"board-sim", "--pc", "127.0.0.1", "--json"});
    ASSERT_EQ(parsed.action, boardsim::ParseResult::Action::kRun) << parsed.error;
    EXPECT_TRUE(parsed.options.json);
    EXPECT_FALSE(boardsim::ParseOptions({"board-sim", "--pc", "127.0.0.1"}).options.json);
    EXPECT_NE(boardsim::HelpText().find("--json"), std::string::npos);
}

}  // namespace
