// Reading a fuzzer's bytes as a sequence of choices: every read succeeds,
// past the end it yields zeros, so any input is a valid run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(U16()) << 16 | U16(); }
    // A number from 0 to `bound` - 1 (0 when bound is 0).
    std::size_t Below(std::size_t bound) { return bound == 0 ? 0 : U16() % bound; }
    // Up to `max` bytes, their count read first.
    std::vector<std::uint8_t> Bytes(std::size_t max) {
        // The count is read first: in one expression with what is left, the
        // order would be the compiler's (GCC reads what is left first).
        const std::size_t wanted = Below(max + 1);
        const std::size_t n = std::min<std::size_t>(wanted, size_ - std::min(at_, size_));
        std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A property that failed: says which, and ends the run as a crash the fuzzer keeps.
[[noreturn]] inline void Violated(const std::string& what) {
    std::fprintf(stderr, "property violated: %s\n", what.c_str());
    std::abort();
}

}  // namespace fuzz
