// board-sim's command line, read by CLI11, keeps the forms it took when
// getopt_long read it: a value is the next word whatever it looks like, a
// unique beginning of a long name stands for the option, and --help wins over
// the errors found once every word is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

using boardsim::Millis;
using boardsim::ParseOptions;
using boardsim::ParseResult;

std::vector<std::string> Args(std::initializer_list<const char*> rest) {
    std::vector<std::string> args = {"board-sim"};
    for (const char* a : rest) args.emplace_back(a);
    return args;
}

TEST(BoardSimCommandLine, FormsTakenAsBefore) {
    struct Case {
        std::vector<std::string> args;
        std::function<void(const boardsim::Options&)> check;
    };
    const Case cases[] = {
        // The word after --save is its value even when it looks like an option.
        {Args({"--pc", "127.0.0.1", "--save", "-h"}), [](const auto& o) { EXPECT_EQ(o.save_path, "-h"); }},
        {Args({"--pc", "127.0.0.1", "--save", "--verbose"}),
         [](const auto& o) {
             EXPECT_EQ(o.save_path, "--verbose");
             EXPECT_FALSE(o.verbose);
         }},
        // Unique beginnings of long names.
        {Args({"--pc", "127.0.0.1", "--verb", "--keep", "--send-r", "10", "--probe=40"}),
         [](const auto& o) {
             EXPECT_TRUE(o.verbose);
             EXPECT_TRUE(o.keep_connection);
             EXPECT_EQ(o.send_random_bytes, 10u);
             EXPECT_EQ(o.probe_ms, Millis(40));
         }},
        // An exact name wins over a longer one it begins.
        {Args({"--pc", "127.0.0.1", "--delay", "30", "--delay-ms", "7"}),
         [](const auto& o) {
             EXPECT_DOUBLE_EQ(o.out_faults.delay_percent, 30.0);
             EXPECT_EQ(o.out_faults.delay_ms, Millis(7));
         }},
        // Given twice, the last one counts.
        {Args({"--pc", "127.0.0.1", "--port", "1000", "--port=2000"}), [](const auto& o) { EXPECT_EQ(o.port, 2000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ParseResult r = ParseOptions(c.args);
        ASSERT_EQ(r.action, ParseResult::Action::kRun) << r.error;
        c.check(r.options);
    }
}

TEST(BoardSimCommandLine, RejectedAsBefore) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {Args({"--pc", "127.0.0.1", "--de", "5"}), "--de: ambiguous"},
        {Args({"--pc", "127.0.0.1", "--verb=1"}), "--verbose: takes no value"},
        {Args({"--pc", "127.0.0.1", "--port", "0", "--port", "5"}), "--port: invalid value '0'"},
        {Args({"--pc", "127.0.0.1", "--", "--verbose"}), "not expected: --verbose"},
        {Args({"--pc", "127.0.0.1", "--bogus=3"}), "The following argument was not expected: --bogus=3"},
        {Args({"--pc", "127.0.0.1", "--save"}), "--save: 1 required FILE missing"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ParseResult r = ParseOptions(args);
        ASSERT_EQ(r.action, ParseResult::Action::kError);
        EXPECT_NE(r.error.find(message), std::string::npos) << r.error;
    }
    // --help wins also over a word CLI11 would stop at: a flag given a value, an ambiguous beginning.
    for (const auto& args : {Args({"--bogus", "--port", "x", "--help"}), Args({"--echo=yes", "--help"}),
                             Args({"--de", "5", "-h"}), Args({"--pc", "127.0.0.1", "--verb=1", "--he"})}) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(ParseOptions(args).action, ParseResult::Action::kHelp);
    }
}

}  // namespace
