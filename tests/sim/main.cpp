// link-sim: the PC's reliable link against the board's engine over seeded
// hostile paths, in virtual time, seed after seed. A violation prints the one
// command that replays it and the datagrams that led to it.
//
//   link-sim [--direction pc-to-board|board-to-pc|both] [--seeds N] [--first-seed S]
//            [--seconds T] [--known] [--seed S] [--extensions drawn|on|off] [--trace-lines N] [--verbose]
//            [--keep-going]
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "known_seeds.h"
#include "sim_world.h"

namespace {

// Runs seeded simulations of the link and turns their results into printed reports and an exit
// status. Parse fills the options, and main then either replays one seed or runs the known seeds,
// if asked, followed by a sweep of consecutive seeds for each direction. Both of those passes go
// through RunOne, which draws the scenario, runs it, adds to the pass's tally and calls Report on
// a violation. The replay calls the simulator itself, because it also prints the scenario and the
// result of a run that held.
struct Options {
    std::vector<sim::Direction> directions{sim::Direction::kPcToBoard, sim::Direction::kBoardToPc};
    std::uint64_t first_seed = 1;
    std::optional<std::uint64_t> seeds;  // none: as many as the time allows (or 1000 without --seconds)
    double seconds = 0;                  // per direction; 0: no limit
    bool known = false;
    // When set, main runs this seed alone and returns, so the sweep limits, --known and
    // --keep-going have no effect. Being optional, it keeps --seed 0 apart from no --seed.
    std::optional<std::uint64_t> single;
    sim::RunOptions run;
    bool keep_going = false;
    // Used by the replay and the sweep; the known seeds ignore it and run with both settings.
    sim::ExtensionsChoice extensions = sim::ExtensionsChoice::kDrawn;
};

// A whole number written in decimal digits only (CLI11 alone would wrap "-3").
CLI::Validator WholeNumber() {
    // A CLI11 validator reports success with an empty string; other text becomes the error
    // message.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // Nineteen digits is the longest length at which every number fits in 64 bits:
            // 9999999999999999999 is below the maximum 18446744073709551615, while some 20-digit
            // numbers are above it. The empty check is needed because all_of is true for an empty
            // string.
            const bool digits = !text.empty() && text.size() <= 19 &&
                                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            return digits ? std::string() : "must be a whole number";
        },
        "N");
}

// The options, parsed by CLI11 as every tool's are; nullopt after --help
// (`status` 0) or a usage error (`status` 2, CLI11's message printed).
std::optional<Options> Parse(int argc, char** argv, int& status) {
    // CLI11 keeps references to the variables it fills, so the options and the two strings below
    // must outlive the parse call.
    Options o;
    CLI::App app{
        "Runs the PC's reliable link against the board's engine over seeded faulty paths in virtual time.\n"
        "Exit status: 0 when every property held on every seed, 1 on a violation, 2 on a usage error."};
    std::string direction = "both";
    std::string extensions = "drawn";
    app.add_option("--extensions", extensions,
                   "boards that announce the extensions: drawn (half of the seeds), on or off; the known seeds "
                   "run with both")
        ->check(CLI::IsMember({"drawn", "on", "off"}))
        ->capture_default_str();
    app.add_option("--direction", direction, "pc-to-board, board-to-pc or both")
        ->check(CLI::IsMember({"pc-to-board", "board-to-pc", "both"}))
        ->capture_default_str();
    app.add_option("--seed", o.single, "run one seed and print its scenario (a replay)")->check(WholeNumber());
    app.add_option("--seeds", o.seeds,
                   "run N seeds per direction (default 1000, or unlimited with --seconds; 0 with --known: only the "
                   "known seeds)")
        ->check(WholeNumber());
    app.add_option("--first-seed", o.first_seed, "start at seed S")->check(WholeNumber())->capture_default_str();
    app.add_option("--seconds", o.seconds, "stop each direction after T seconds of real time (runs by hand)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--known", o.known, "first run the seeds that once failed (known_seeds.h)");
    app.add_option("--trace-lines", o.run.trace_lines, "datagrams shown before a violation")
        ->check(WholeNumber())
        ->capture_default_str();
    app.add_flag("--verbose", o.run.verbose, "print every datagram of the run (with --seed)");
    app.add_flag("--keep-going", o.keep_going, "report every violating seed, not only the first");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 throws for --help as well, and exit() prints the right text and returns 0 for it.
        // Its other codes are folded into 2, so that 1 keeps meaning a violation.
        status = app.exit(e) == 0 ? 0 : 2;
        return std::nullopt;
    }
    // The result is dereferenced unchecked, which relies on the IsMember list above: a name added
    // there must also be known to ParseDirection. With "both" the default pair stays.
    if (direction != "both") o.directions = {*sim::ParseDirection(direction)};
    o.extensions = extensions == "on"    ? sim::ExtensionsChoice::kOn
                   : extensions == "off" ? sim::ExtensionsChoice::kOff
                                         : sim::ExtensionsChoice::kDrawn;
    return o;
}

void Report(const char* program, const sim::Scenario& sc, const sim::RunResult& r) {
    std::printf("\nVIOLATION, seed %" PRIu64 " (%s): %s\n  %s\n", sc.seed, sim::DirectionName(sc.direction),
                r.property.c_str(), r.detail.c_str());
    std::printf("  the run: %s\n", sc.Describe().c_str());
    // The setting is written as the run had it, not as it was asked for. A known seed run with the
    // extensions on could otherwise be replayed under the default, "drawn", which may turn them
    // off for that seed.
    std::printf("  replay: %s --direction %s --seed %" PRIu64 " --extensions %s\n", program,
                sim::DirectionName(sc.direction), sc.seed, sc.board_extensions ? "on" : "off");
    std::printf("  the last datagrams before it (as the dissector shows them):\n%s\n", r.trace.c_str());
    // Flushed at once, so that a report is visible while a long --keep-going sweep goes on.
    std::fflush(stdout);
}

struct Tally {
    std::uint64_t seeds = 0;
    std::uint64_t violations = 0;
    std::uint64_t excused = 0;
    std::uint64_t unnoticed_loss = 0;
    std::uint64_t steps = 0;
    // A sorted map, so the summary lists the outcomes in the same order from run to run.
    std::map<std::string, std::uint64_t> outcomes;
};

// Runs one seed; true when every property held.
bool RunOne(const char* program, sim::Direction direction, std::uint64_t seed, const Options& o, Tally& tally,
            sim::ExtensionsChoice extensions) {
    const sim::Scenario sc = sim::DrawScenario(seed, direction, extensions);
    const sim::RunResult r = sim::RunSeed(sc, o.run);
    // Counted before the verdict is looked at, so a violating run is in the seed total too; the
    // range printed by main depends on that.
    ++tally.seeds;
    tally.steps += r.steps;
    if (r.excused) ++tally.excused;
    // The summary prints this number as a part of the excused runs, though the two flags are
    // counted separately here.
    if (r.unnoticed_loss) ++tally.unnoticed_loss;
    ++tally.outcomes[r.outcome ? OutcomeName(*r.outcome) : "none"];
    if (!r.violated) return true;
    ++tally.violations;
    Report(program, sc, r);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    const std::optional<Options> parsed = Parse(argc, argv, status);
    if (!parsed) return status;
    const Options& o = *parsed;
    const char* program = argv[0];

    if (o.single) {
        bool ok = true;
        for (const sim::Direction d : o.directions) {
            const sim::Scenario sc = sim::DrawScenario(*o.single, d, o.extensions);
            std::printf("seed %" PRIu64 " (%s): %s\n", sc.seed, sim::DirectionName(d), sc.Describe().c_str());
            // Flushed before the run, so the scenario is already on screen if the run takes long
            // or dies.
            std::fflush(stdout);
            const sim::RunResult r = sim::RunSeed(sc, o.run);
            if (r.violated) {
                ok = false;
                Report(program, sc, r);
            } else {
                std::printf("  every property held: outcome %s%s, %lld ms of virtual time, %" PRIu64 " steps\n",
                            r.outcome ? OutcomeName(*r.outcome) : "none", r.excused ? " (excused faults)" : "",
                            static_cast<long long>(r.end.count()), r.steps);
            }
        }
        return ok ? 0 : 1;
    }

    // Shared by the known seeds and all directions: with --keep-going, one early violation still
    // makes the final status 1.
    bool ok = true;
    if (o.known) {
        Tally tally;
        // RunOne stands to the left of && in the loop body, so an earlier failure does not
        // short-circuit it: the whole table runs even without --keep-going.
        for (const sim::KnownSeed& k : sim::kKnownSeeds) {
            if (std::find(o.directions.begin(), o.directions.end(), k.direction) == o.directions.end()) continue;
            // Each runs on a board of the protocol and on one with the extensions: the run must hold on both.
            for (const auto choice : {sim::ExtensionsChoice::kOff, sim::ExtensionsChoice::kOn})
                ok = RunOne(program, k.direction, k.seed, o, tally, choice) && ok;
        }
        std::printf("known seeds: %" PRIu64 " run, %" PRIu64 " violations\n", tally.seeds, tally.violations);
        if (!ok && !o.keep_going) return 1;
    }
    // An explicit --seeds wins, and together with --seconds whichever limit is reached first ends
    // the sweep. With --seconds alone the count is practically endless.
    const std::uint64_t count = o.seeds ? *o.seeds : o.seconds > 0 ? UINT64_MAX : 1000;
    for (const sim::Direction d : o.directions) {
        if (count == 0) break;
        Tally tally;
        const auto start = std::chrono::steady_clock::now();
        const auto elapsed = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        // Each direction starts again from the same seed, with its own tally and its own clock.
        std::uint64_t seed = o.first_seed;
        for (std::uint64_t i = 0; i < count; ++i, ++seed) {
            // Checked only between seeds, so the last run is finished and the sweep may go
            // somewhat past T.
            if (o.seconds > 0 && elapsed() >= o.seconds) break;
            if (!RunOne(program, d, seed, o, tally, o.extensions)) {
                ok = false;
                if (!o.keep_going) break;
            }
        }
        const double secs = elapsed();
        // The last seed is worked out from the tally: starting at 1 and stopping on a violation at
        // seed 37 gives 37 runs and prints "1 to 37".
        std::printf("%s: %" PRIu64 " seeds (%" PRIu64 " to %" PRIu64 ") in %.1f s, %.0f seeds/s, %" PRIu64
                    " violations; %" PRIu64
                    " runs met a restart, a disconnect, a cancel or a CONNECT fault (in %" PRIu64
                    " of them a copied CONNECT or DISCONNECT let data go missing or out of order unnoticed); outcomes:",
                    sim::DirectionName(d), tally.seeds, o.first_seed, o.first_seed + tally.seeds - 1, secs,
                    secs > 0 ? static_cast<double>(tally.seeds) / secs : 0.0, tally.violations, tally.excused,
                    tally.unnoticed_loss);
        for (const auto& [name, n] : tally.outcomes) std::printf(" %s %" PRIu64, name.c_str(), n);
        std::printf("\n");
        std::fflush(stdout);
        // Comes after the summary, so the direction that failed is still summed up before the
        // remaining one is skipped.
        if (!ok && !o.keep_going) return 1;
    }
    return ok ? 0 : 1;
}
