// The simulator's one source of chance: every decision of a run is drawn from
// one seeded stream, so a seed replays the same run anywhere. The generator
// is std::mt19937_64 (its output is fixed by the standard); the ranges are
// drawn by our own arithmetic, since <random>'s distributions differ between
// standard libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace sim {

class Rng {
public:
    explicit Rng(std::uint64_t seed) : gen_(Mix(seed)) {}

    std::uint64_t Next() { return gen_(); }
    // 0 to n - 1; 0 when n is 0.
    std::uint64_t Below(std::uint64_t n) {
        if (n == 0) return 0;
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(gen_()) * n) >> 64);
    }
    // lo to hi, both included.
    std::int64_t Between(std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(hi - lo) + 1));
    }
    // True with the given chance in percent.
    bool Percent(double percent) {
        const double u = static_cast<double>(gen_() >> 11) * 0x1.0p-53;
        return u * 100.0 < percent;
    }
    // A percentage from 0 to `max`, zero in about a third of the draws, so that
    // seeds without the fault stay common.
    double MaybePercent(double max) {
        if (Below(3) == 0) return 0.0;
        return static_cast<double>(Below(1001)) / 1000.0 * max;
    }

private:
    // Neighbouring seeds start far apart in the generator's sequence (splitmix64).
    static std::uint64_t Mix(std::uint64_t x) {
        x += 0x9E3779B97F4A7C15ULL;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
        return x ^ (x >> 31);
    }
    std::mt19937_64 gen_;
};

}  // namespace sim
