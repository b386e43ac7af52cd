/*
 * Derives per-stream seeds from one user seed and expands a seed into repeatable bytes.
 */
#include "seeded_random.h"

namespace boardsim {

std::uint64_t DeriveSeed(std::uint64_t seed, Stream stream) {
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(stream);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::vector<std::uint8_t> SeededBytes(std::uint64_t seed, std::size_t count) {
    std::mt19937_64 gen(seed);
    std::vector<std::uint8_t> out(count);
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // One draw serves eight bytes, low byte first; a count of 10 draws twice and drops six
        // bytes.
        if (i % 8 == 0) word = gen();
        out[i] = static_cast<std::uint8_t>(word >> (8 * (i % 8)));
    }
    return out;
}

}  // namespace boardsim
