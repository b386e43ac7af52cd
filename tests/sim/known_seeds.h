// Seeds that once broke a property, run on every CI run before the fresh ones.
// A seed names a whole run through DrawScenario: a change to how scenarios are
// drawn redraws every seed, so whoever changes it finds these again (the
// commit that fixed each bug says what its run looked like).
#pragma once

#include <cstdint>

#include "sim_world.h"

namespace sim {

struct KnownSeed {
    Direction direction;
    std::uint64_t seed;
    const char* found;  // what it found, in one line
};

inline constexpr KnownSeed kKnownSeeds[] = {
    {Direction::kBoardToPc, 3447,
     "the board went back on duplicated RESENDs while the PC's queue was full: a storm (and the PC answered "
     "every DATA that met it with RESEND)"},
    {Direction::kBoardToPc, 9363, "the same storm on a path without latency"},
    {Direction::kPcToBoard, 4320, "a text the socket refused is taken back, not held"},
    {Direction::kBoardToPc, 17294, "a late copy of DATA 0 from before a board's restart taken as the new DATA 0"},
    {Direction::kBoardToPc, 22237, "a copied CONNECT restarts the board's numbers under the PC's: counted apart"},
};

}  // namespace sim
