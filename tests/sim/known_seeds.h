// Seeds that once broke a property, run on every CI run before the fresh ones.
// A seed names a whole run through DrawScenario: a change to how scenarios are
// drawn redraws every seed, so whoever changes it finds these again (the
// commit that fixed each bug says what its run looked like).
#pragma once

#include <cstdint>

#include "sim_world.h"

namespace sim {

// Gives the simulator a fixed list of runs to repeat before it tries fresh seeds. Each row pairs a
// direction with a seed, and under --known main.cpp walks the rows from top to bottom, skips those
// whose direction was not asked for, and runs the others twice: first with the protocol extensions
// off, then with them on. The rows hold no expected result; a run passes when RunSeed reports no
// violated property.
struct KnownSeed {
    // Part of the run's name, not just a filter: DrawScenario takes the direction along with the
    // seed, so a row copied with the wrong direction asks for another run.
    Direction direction;
    // To repeat one row by hand, pass both values, for example --direction board-to-pc --seed
    // 3447, with --extensions on or off to choose one of its two runs.
    std::uint64_t seed;
    // The runner does not read this text, so a failing row has to be looked up here by its seed.
    const char* found;  // what it found, in one line
};

// A text that starts with "the same" leans on the rows above it, so a row put in the middle of
// such a group changes what the later ones say. Running order is the order here, but each row is
// drawn afresh from its own seed.
inline constexpr KnownSeed kKnownSeeds[] = {
    {Direction::kBoardToPc, 3447,
     "the board went back on duplicated RESENDs while the PC's queue was full: a storm (and the PC answered "
     "every DATA that met it with RESEND)"},
    {Direction::kBoardToPc, 9363, "the same storm on a path without latency"},
    {Direction::kPcToBoard, 4320, "a text the socket refused is taken back, not held"},
    {Direction::kBoardToPc, 17294, "a late copy of DATA 0 from before a board's restart taken as the new DATA 0"},
    {Direction::kBoardToPc, 22237, "a copied CONNECT restarts the board's numbers under the PC's: counted apart"},
    {Direction::kPcToBoard, 28921,
     "the board repeats a CONNECT whose answer the socket refused: a transfer nothing of which was acknowledged "
     "goes on, renumbered"},
    {Direction::kPcToBoard, 106783, "the same, on a reordering path"},
    {Direction::kPcToBoard, 130549, "the same, with block size 1"},
    {Direction::kPcToBoard, 138560, "the same, with an outage and a settings change"},
    {Direction::kPcToBoard, 142172, "the same, with a text still unacknowledged ahead of the file"},
    {Direction::kPcToBoard, 182981, "the same, window 2"},
    {Direction::kPcToBoard, 186448, "the same, a 218 kB file after a text"},
    {Direction::kPcToBoard, 192954, "the same, 11-byte packets and an outage"},
    {Direction::kBoardToPc, 121701, "a board with nothing to send connects and disconnects before the script looks"},
    {Direction::kBoardToPc, 180002, "the same, the board's DISCONNECT while the path is down"},
    {Direction::kBoardToPc, 1846,
     "DATA kept past a hole and queued when a save made room were not counted as queued, so the check put a "
     "later CONNECT's restart before the datagrams it cut"},
    {Direction::kBoardToPc, 2294, "the same, on a reordering path with strangers"},
    {Direction::kBoardToPc, 2590, "the same, on a path with almost no faults"},
    {Direction::kPcToBoard, 22745,
     "with the extensions, a late copy of the PC's CONNECT restarted the board after it took DATA 0 and 1; the "
     "renumbered transfer stored them twice and was reported sent"},
    {Direction::kPcToBoard, 252564, "the same, another path"},
    {Direction::kBoardToPc, 180433,
     "with the extensions, a copy of the PC's CONNECT restarted the board after its DATA flowed and before the "
     "PC's accept came; the new answer was lost and the PC took the DATA numbered afresh for the old connection's"},
    {Direction::kBoardToPc, 186936, "the same, another path"},
    {Direction::kBoardToPc, 408298, "the same, another path"},
    {Direction::kBoardToPc, 560640,
     "the same restart, answered: copies of the old connection's DATA still on the way were kept as the new one's"},
    {Direction::kBoardToPc, 579967,
     "the PC's accept again for an unmarked DATA, in a batch whose marked DATA ended the wait for the marks"},
};

}  // namespace sim
