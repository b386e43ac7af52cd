// Seeded pseudo-random streams. std::mt19937_64 is defined exactly by the C++
// standard, so a seed gives the same bytes and the same fault decisions on any
// conforming library; the distributions of <random> are not, hence none used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace boardsim {

// Independent streams drawn from one user seed.
enum class Stream : std::uint64_t { kData = 1, kFaultsOut = 2, kFaultsIn = 3 };

// Returns a seed for `stream` derived from the user's seed (splitmix64 mixing).
std::uint64_t DeriveSeed(std::uint64_t seed, Stream stream);

// Returns `count` bytes: the little-endian outputs of std::mt19937_64(seed).
std::vector<std::uint8_t> SeededBytes(std::uint64_t seed, std::size_t count);

// Yes/no decisions with a given probability, repeatable from the seed.
class Chance {
public:
    // Starts the stream at `seed`.
    explicit Chance(std::uint64_t seed) : gen_(seed) {}

    // Returns true with probability percent/100; always draws exactly one number.
    bool Roll(double percent) {
        const double u = static_cast<double>(gen_() >> 11) * 0x1.0p-53;
        return u * 100.0 < percent;
    }

private:
    std::mt19937_64 gen_;
};

}  // namespace boardsim
