/*
 * Feeds command lines to boardsim::ParseOptions and checks its three outcomes: options to run
 * with, a request for help, or an error with a message. Args builds the argument vectors, and the
 * larger tests keep their cases in tables that a loop parses one row at a time, so a new case is
 * usually just a new row. The accepted and rejected tables belong together: a limit accepted in
 * one often has its nearest bad neighbour in the other. Change both when a range moves.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "options.h"

namespace {

using boardsim::Millis;
using boardsim::Mode;
using boardsim::Options;
using boardsim::ParseOptions;
using boardsim::ParseResult;

std::vector<std::string> Args(std::initializer_list<const char*> rest) {
    std::vector<std::string> args = {"board-sim"};
    for (const char* a : rest) args.emplace_back(a);
    return args;
}

TEST(BoardSimOptions, DefaultsNeedOnlyThePc) {
    const ParseResult r = ParseOptions(Args({"--pc", "127.0.0.1"}));
    // Fatal on purpose: the fields below mean nothing unless parsing succeeded, and the streamed
    // error tells why it did not.
    ASSERT_EQ(r.action, ParseResult::Action::kRun) << r.error;
    const Options& o = r.options;
    EXPECT_EQ(o.mode, Mode::kReliable);
    EXPECT_EQ(o.port, 32222);
    EXPECT_EQ(o.bind_address, "0.0.0.0");
    EXPECT_EQ(o.length_bytes, 850u);
    EXPECT_EQ(o.pause_ms, Millis(0));
    EXPECT_EQ(o.probe_ms, Millis(200));
    // The seed is optional rather than zero by default, so "not given" stays distinct from every
    // number a user can pass.
    EXPECT_FALSE(o.seed.has_value());
    EXPECT_FALSE(o.out_faults.Active());
    EXPECT_FALSE(o.in_faults.Active());
    EXPECT_EQ(o.timeout_seconds, 0.0);
    EXPECT_TRUE(o.extensions);
    // Extensions are on by default, yet no jumbo length is set: zero here means none was asked
    // for.
    EXPECT_EQ(o.jumbo_length_bytes, 0u);
}

// A command line that must parse, with the checks for that row. A check looks only at the fields
// its row is about; the defaults have their own test.
struct Accepted {
    std::vector<std::string> args;
    std::function<void(const Options&)> check;
};

TEST(BoardSimOptions, AcceptedForms) {
    const std::vector<Accepted> cases = {
        {Args({"--pc", "10.0.0.2", "--port", "40000", "--mode", "plain", "--echo", "--expect-datagrams", "5"}),
         [](const Options& o) {
             // The plain mode in this row is needed, not decoration: --echo and --expect-datagrams
             // are refused in the default reliable mode, as the rejected table shows.
             EXPECT_EQ(o.pc_address, "10.0.0.2");
             EXPECT_EQ(o.port, 40000);
             EXPECT_EQ(o.mode, Mode::kPlain);
             EXPECT_TRUE(o.echo);
             EXPECT_EQ(o.expect_datagrams, 5u);
         }},
        {Args({"--pc=127.0.0.1", "--send-random", "100000", "--seed", "18446744073709551615", "--connect", "--window",
               "16384", "--block", "3", "--length", "1495"}),
         [](const Options& o) {
             // This row also mixes the two spellings of a value, --pc=ADDRESS and --seed NUMBER.
             EXPECT_EQ(o.send_random_bytes, 100000u);
             // The largest 64-bit unsigned value, 2^64 - 1. It must survive exactly, so the seed
             // cannot pass through a signed integer or a double; one more, ending in 616, is
             // rejected.
             EXPECT_EQ(o.seed, 18446744073709551615u);
             EXPECT_TRUE(o.connect);
             // The top of the window range; 16385 is rejected.
             EXPECT_EQ(o.window_packets, 16384u);
             EXPECT_EQ(o.block_packets, 3u);
             // The longest length reliable mode takes; 1496 is rejected there.
             EXPECT_EQ(o.length_bytes, 1495u);
         }},
        {Args({"--pc", "127.0.0.1", "--jumbo-length", "8996", "--length", "1000"}),
         [](const Options& o) {
             EXPECT_TRUE(o.extensions);
             // 8996 is the upper limit, with 8997 refused. The jumbo length does not replace the
             // ordinary one, which keeps its own value of 1000.
             EXPECT_EQ(o.jumbo_length_bytes, 8996u);
             EXPECT_EQ(o.length_bytes, 1000u);
         }},
        {Args({"--pc", "127.0.0.1", "--no-extensions"}), [](const Options& o) { EXPECT_FALSE(o.extensions); }},
        {Args({"--pc", "127.0.0.1", "--mode", "plain", "--length", "1499", "--pause", "15"}),
         [](const Options& o) {
             // Plain mode allows four bytes more than reliable mode, 1499 against 1495, so the
             // limit on --length depends on --mode.
             EXPECT_EQ(o.length_bytes, 1499u);
             EXPECT_EQ(o.pause_ms, Millis(15));
         }},
        {Args({"--pc", "127.0.0.1", "--drop", "2.5", "--dup", "100", "--reorder", "0", "--delay-ms", "30", "--delay",
               "50", "--faults-both", "--fault-data-only"}),
         [](const Options& o) {
             // --faults-both applies the unprefixed fault options to both directions, so one set
             // of checks has to hold for each. The 100 given to --dup shows that the top of the
             // percentage range is included.
             for (const auto* f : {&o.out_faults, &o.in_faults}) {
                 EXPECT_DOUBLE_EQ(f->drop_percent, 2.5);
                 EXPECT_DOUBLE_EQ(f->dup_percent, 100.0);
                 EXPECT_EQ(f->delay_ms, Millis(30));
                 EXPECT_DOUBLE_EQ(f->delay_percent, 50.0);
                 EXPECT_TRUE(f->data_only);
             }
         }},
        {Args({"--pc", "127.0.0.1", "--in-drop", "7", "--in-delay-ms", "4"}),
         [](const Options& o) {
             EXPECT_DOUBLE_EQ(o.in_faults.drop_percent, 7.0);
             EXPECT_EQ(o.in_faults.delay_ms, Millis(4));
             // The --in- options on their own must leave the outgoing direction without faults.
             EXPECT_FALSE(o.out_faults.Active());
         }},
        {Args({"--pc", "127.0.0.1", "--expect-bytes", "1", "--disconnect-after-bytes", "9", "--timeout", "2.5",
               "--probe-ms", "50", "--linger-ms", "0", "--disconnect-tries", "2", "--save", "out.bin", "--verbose"}),
         [](const Options& o) {
             // One is the smallest count accepted, since zero is rejected.
             EXPECT_EQ(o.expect_bytes, 1u);
             EXPECT_EQ(o.disconnect_after_bytes, 9u);
             EXPECT_DOUBLE_EQ(o.timeout_seconds, 2.5);
             EXPECT_EQ(o.probe_ms, Millis(50));
             // Zero is a valid linger time, whereas --probe-ms rejects it.
             EXPECT_EQ(o.linger_ms, Millis(0));
             EXPECT_EQ(o.disconnect_tries, 2);
             EXPECT_EQ(o.save_path, "out.bin");
             EXPECT_TRUE(o.verbose);
         }},
        {Args({"--pc", "127.0.0.1", "--send", "file.bin", "--keep-connection"}),
         [](const Options& o) {
             // --keep-connection is refused without something to send, hence the --send beside it.
             // The test creates no file.bin: parsing only has to keep the path.
             EXPECT_EQ(o.send_path, "file.bin");
             EXPECT_TRUE(o.keep_connection);
         }},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ParseResult r = ParseOptions(c.args);
        // A row that fails to parse ends the whole test, so later rows are not tried; the trace
        // above names the row.
        ASSERT_EQ(r.action, ParseResult::Action::kRun) << r.error;
        c.check(r.options);
    }
}

TEST(BoardSimOptions, HelpWinsAndDocumentsEveryOption) {
    // The last row pairs help with a value that is no address: help must win over the error that
    // value would otherwise cause.
    for (const auto& args : {Args({"--help"}), Args({"-h"}), Args({"--pc", "bad", "--help"})}) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(ParseOptions(args).action, ParseResult::Action::kHelp);
    }
    const std::string help = boardsim::HelpText();
    // This list is kept by hand, so a new option is covered only once its name is added here.
    for (const char* name : {"--pc",
                             "--port",
                             "--bind",
                             "--mode",
                             "--send",
                             "--send-random",
                             "--seed",
                             "--length",
                             "--no-extensions",
                             "--jumbo-length",
                             "--pause",
                             "--save",
                             "--expect-bytes",
                             "--echo",
                             "--expect-datagrams",
                             "--connect",
                             "--disconnect-after-bytes",
                             "--keep-connection",
                             "--window",
                             "--block",
                             "--probe-ms",
                             "--linger-ms",
                             "--disconnect-tries",
                             "--drop",
                             "--dup",
                             "--reorder",
                             "--delay-ms",
                             "--delay",
                             "--in-drop",
                             "--in-dup",
                             "--in-reorder",
                             "--in-delay-ms",
                             "--in-delay",
                             "--faults-both",
                             "--fault-data-only",
                             "--timeout",
                             "--verbose",
                             "--help"}) {
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
}

// A command line that must fail, with a fragment of the expected message. Matching a part lets the
// surrounding wording change while still proving that the right rule refused it.
struct Rejected {
    std::vector<std::string> args;
    std::string message_part;
};

TEST(BoardSimOptions, RejectedFormsSayWhy) {
    // Some rows turn on a detail. "-5" after --port must be read as its value, not as another
    // option. "--in-d" begins --in-drop, --in-dup, --in-delay and --in-delay-ms, so it is
    // ambiguous rather than unknown. A length of 1496 gets a message about the mode because plain
    // mode would take it, while 1500 is too long even there.
    const std::vector<Rejected> cases = {
        {Args({}), "--pc is required"},
        {Args({"--port", "1"}), "--pc is required"},
        {Args({"--pc", "localhost"}), "--pc: invalid address 'localhost'"},
        {Args({"--pc", "127.0.0.1", "--bind", "::1"}), "--bind: invalid address '::1'"},
        {Args({"--pc", "127.0.0.1", "--port", "0"}), "--port: invalid value '0'"},
        {Args({"--pc", "127.0.0.1", "--port", "65536"}), "--port: invalid value '65536'"},
        {Args({"--pc", "127.0.0.1", "--port", "-5"}), "--port: invalid value '-5'"},
        {Args({"--pc", "127.0.0.1", "--port", "12x"}), "--port: invalid value '12x'"},
        {Args({"--pc", "127.0.0.1", "--port", ""}), "--port: invalid value ''"},
        {Args({"--pc", "127.0.0.1", "--mode", "fast"}),
         "--mode: invalid value 'fast': expected one of plain, reliable"},
        {Args({"--pc", "127.0.0.1", "--length", "1496"}), "reliable mode carries at most 1495"},
        {Args({"--pc", "127.0.0.1", "--mode", "plain", "--length", "1500"}), "--length: invalid value '1500'"},
        {Args({"--pc", "127.0.0.1", "--length", "0"}), "--length: invalid value '0'"},
        {Args({"--pc", "127.0.0.1", "--jumbo-length", "1495"}), "--jumbo-length: invalid value '1495'"},
        {Args({"--pc", "127.0.0.1", "--jumbo-length", "8997"}), "--jumbo-length: invalid value '8997'"},
        {Args({"--pc", "127.0.0.1", "--jumbo-length", "4000", "--no-extensions"}),
         "--jumbo-length needs the extensions"},
        {Args({"--pc", "127.0.0.1", "--mode", "plain", "--no-extensions"}),
         "--no-extensions works only with --mode reliable"},
        {Args({"--pc", "127.0.0.1", "--drop", "100.5"}), "percentage"},
        {Args({"--pc", "127.0.0.1", "--in-dup", "-1"}), "percentage"},
        {Args({"--pc", "127.0.0.1", "--reorder", "nan"}), "percentage"},
        {Args({"--pc", "127.0.0.1", "--timeout", "soon"}), "--timeout: invalid value 'soon'"},
        {Args({"--pc", "127.0.0.1", "--window", "0"}), "--window: invalid value '0'"},
        {Args({"--pc", "127.0.0.1", "--window", "16385"}), "--window: invalid value '16385'"},
        {Args({"--pc", "127.0.0.1", "--probe-ms", "0"}), "--probe-ms: invalid value '0'"},
        {Args({"--pc", "127.0.0.1", "--expect-bytes", "0"}), "--expect-bytes: invalid value '0'"},
        {Args({"--pc", "127.0.0.1", "--seed", "18446744073709551616"}), "--seed: invalid value '18446744073709551616'"},
        {Args({"--pc", "127.0.0.1", "--echo"}), "--echo works only with --mode plain"},
        {Args({"--pc", "127.0.0.1", "--expect-datagrams", "3"}), "--expect-datagrams works only with --mode plain"},
        {Args({"--pc", "127.0.0.1", "--mode", "plain", "--connect"}), "--connect works only with --mode reliable"},
        {Args({"--pc", "127.0.0.1", "--mode", "plain", "--window", "4"}), "--window works only with --mode reliable"},
        {Args({"--pc", "127.0.0.1", "--mode", "plain", "--fault-data-only"}), "works only with --mode reliable"},
        {Args({"--pc", "127.0.0.1", "--send", "a", "--send-random", "5"}), "--send excludes --send-random"},
        {Args({"--pc", "127.0.0.1", "--keep-connection"}), "--keep-connection needs --send"},
        {Args({"--pc", "127.0.0.1", "--faults-both", "--in-drop", "3"}), "--faults-both excludes --in-drop"},
        {Args({"--pc", "127.0.0.1", "--bogus"}), "The following argument was not expected: --bogus"},
        {Args({"--pc", "127.0.0.1", "-x"}), "The following argument was not expected: -x"},
        {Args({"--pc", "127.0.0.1", "--echo=yes", "--mode", "plain"}), "--echo: takes no value"},
        {Args({"--pc", "127.0.0.1", "--in-d", "5"}), "--in-d: ambiguous"},
        {Args({"--pc"}), "--pc: 1 required ADDRESS missing"},
        {Args({"--pc", "127.0.0.1", "extra"}), "The following argument was not expected: extra"},
    };
    for (const Rejected& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ParseResult r = ParseOptions(c.args);
        ASSERT_EQ(r.action, ParseResult::Action::kError);
        // The full error is printed on a mismatch, which shows at once when a different rule fired
        // first.
        EXPECT_NE(r.error.find(c.message_part), std::string::npos) << "error was: " << r.error;
    }
}

}  // namespace
