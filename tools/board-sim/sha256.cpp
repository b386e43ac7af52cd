/*
 * Feeds message pieces into a libcrypto digest context and turns the 32-byte result into hex. The
 * constructor allocates and initialises the context, Update adds to it and Finish finalises it, so
 * one object hashes one message. HexOf runs that whole sequence on a temporary object.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace boardsim {

void Sha256::FreeContext::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // Only allocation can fail here; a run without its digest would report a wrong one.
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available from libcrypto");
}

Sha256::~Sha256() = default;

void Sha256::Update(std::span<const std::uint8_t> bytes) {
    // An empty span may carry a null pointer; skipping it leaves the message unchanged.
    if (!bytes.empty()) EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

Sha256::Digest Sha256::Finish() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    return digest;
}

std::string Sha256::Hex(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (std::uint8_t b : digest) {
        // High nibble first, so 0xA7 gives "a7".
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

std::string Sha256::HexOf(std::span<const std::uint8_t> bytes) {
    Sha256 sha;
    sha.Update(bytes);
    return Hex(sha.Finish());
}

}  // namespace boardsim
