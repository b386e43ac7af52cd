// SHA-256 of the payload the board receives and sends, so a run's summary can
// be compared with the file the PC saved without shipping the bytes around.
// The digest itself comes from OpenSSL's libcrypto (EVP interface).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace boardsim {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    // Starts an empty message.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Call with the message in pieces of any size, in order.
    void Update(std::span<const std::uint8_t> bytes);

    // Call once after the last Update; returns the digest of everything fed.
    Digest Finish();

    // Returns the digest as 64 lowercase hex digits.
    static std::string Hex(const Digest& digest);

    // Returns the hex digest of a whole buffer in one call.
    static std::string HexOf(std::span<const std::uint8_t> bytes);

private:
    struct FreeContext {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, FreeContext> context_;
};

}  // namespace boardsim
