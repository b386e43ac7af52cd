#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sha256.h"

namespace {

using boardsim::Sha256;

std::span<const std::uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Vector {
    std::string message;
    std::string digest;
};

// FIPS 180-2 examples; the 56- and 112-byte ones put the length field into a
// block of its own, which is where padding bugs show.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
};

TEST(BoardSimSha256, StandardVectors) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.message);
        EXPECT_EQ(Sha256::HexOf(Bytes(v.message)), v.digest);
    }
}

// The digest must not depend on how the data was cut into Update calls.
TEST(BoardSimSha256, MillionAsInAnyPieces) {
    const std::string million(1000000, 'a');
    const std::string expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    for (std::size_t piece : {std::size_t{1}, std::size_t{55}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                              std::size_t{1499}, million.size()}) {
        SCOPED_TRACE(piece);
        Sha256 sha;
        for (std::size_t pos = 0; pos < million.size(); pos += piece) {
            sha.Update(Bytes(million.substr(pos, piece)));
        }
        EXPECT_EQ(Sha256::Hex(sha.Finish()), expected);
    }
}

}  // namespace
