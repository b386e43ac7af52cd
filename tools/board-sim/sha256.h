// SHA-256 of the payload the board receives and sends, so a run's summary can
// be compared with the file the PC saved without shipping the bytes around.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace boardsim {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    // Starts an empty message.
    Sha256();

    // Call with the message in pieces of any size, in order.
    void Update(std::span<const std::uint8_t> bytes);

    // Call once after the last Update; returns the digest of everything fed.
    Digest Finish();

    // Returns the digest as 64 lowercase hex digits.
    static std::string Hex(const Digest& digest);

    // Returns the hex digest of a whole buffer in one call.
    static std::string HexOf(std::span<const std::uint8_t> bytes);

private:
    // Mixes one 64-byte block into the state.
    void Compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t total_bytes_ = 0;
};

}  // namespace boardsim
