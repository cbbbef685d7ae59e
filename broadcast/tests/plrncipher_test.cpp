/*
 * Checks the XTEA block cipher from two sides: its raw block function against published vectors
 * and a separate reference routine, and its hex wrapper against the same vectors and against
 * itself. Key and data bytes are read as big-endian words before a block function sees them, while
 * the wrapper takes the plain bytes. The padding test compares two inputs that must encipher
 * alike, so it needs no further known cipher texts for them.
 */
#include "broadcast/plrncipher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The published reference routine, word for word, kept apart from the code under test.
void referenceEncipher(unsigned int num_rounds, uint32_t v[2], const uint32_t key[4])
{
    unsigned int i;
    // Unsigned 32-bit arithmetic wraps on overflow, and the cipher depends on it; a wider type
    // would change every round.
    uint32_t v0 = v[0], v1 = v[1], sum = 0, delta = 0x9E3779B9;
    for (i = 0; i < num_rounds; i++) {
        // The low two bits of sum pick the key word here; after sum has grown, bits 11 and 12 pick
        // it for the other half, so the order of these three statements matters.
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        sum += delta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

std::vector<unsigned char> unhex(const std::string& hex)
{
    std::vector<unsigned char> out;
    // The bound skips a lone last digit: "41424" gives the two bytes 0x41 and 0x42.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

uint32_t be32(const unsigned char* p)
{
    // The first byte is the most significant: 41 42 43 44 becomes 0x41424344.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

std::string encrypt(const std::string& data, const std::vector<unsigned char>& key)
{
    return xteaEncryptToHex(reinterpret_cast<const unsigned char*>(data.data()), data.size(), key.data(), key.size());
}

} // namespace

// The standard 32-round XTEA vectors (key, plain text, cipher text).
TEST(PlrnCipher, StandardVectors)
{
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Vector vectors[] = {
        {"000102030405060708090a0b0c0d0e0f", "4142434445464748", "497df3d072612cb5"},
        {"000102030405060708090a0b0c0d0e0f", "4141414141414141", "e78f2d13744341d8"},
        {"000102030405060708090a0b0c0d0e0f", "5a5b6e278948d77f", "4141414141414141"},
        {"00000000000000000000000000000000", "4142434445464748", "a0390589f8b8efa5"},
        {"00000000000000000000000000000000", "4141414141414141", "ed23375a821a8c2d"},
        {"00000000000000000000000000000000", "70e1225d6e4e7655", "4141414141414141"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.plain);
        const std::vector<unsigned char> key = unhex(v.key);
        const std::vector<unsigned char> plain = unhex(v.plain);
        const uint32_t k[4] = {be32(&key[0]), be32(&key[4]), be32(&key[8]), be32(&key[12])};

        uint32_t ref[2] = {be32(&plain[0]), be32(&plain[4])};
        // The reference is held to the published text first, so a mismatch there points at the
        // table or the reference and not at the cipher under test.
        referenceEncipher(32, ref, k);
        char refHex[17];
        // The width of eight keeps leading zeros, so two words fill 16 digits and the terminator
        // takes the 17th place.
        std::snprintf(refHex, sizeof refHex, "%08x%08x", unsigned(ref[0]), unsigned(ref[1]));
        EXPECT_EQ(std::string(refHex), v.cipher);

        // The reference enciphered ref in place, so the tested function needs a fresh copy of the
        // plain text.
        uint32_t block[2] = {be32(&plain[0]), be32(&plain[4])};
        xteaEncipher(block, k, 32);
        EXPECT_EQ(block[0], ref[0]);
        EXPECT_EQ(block[1], ref[1]);
        EXPECT_EQ(xteaEncryptToHex(plain.data(), plain.size(), key.data(), key.size()), v.cipher);
    }
}

TEST(PlrnCipher, PaddingOfDataAndKey)
{
    const std::vector<unsigned char> key{'s', 'e', 'c', 'r', 'e', 't'};
    std::vector<unsigned char> padded = key;
    padded.resize(16, 0);

    EXPECT_EQ(encrypt("", key), "");
    // Eight bytes are one block of 16 hex digits; a ninth byte opens a second block, giving 32.
    EXPECT_EQ(encrypt("12345678", key).size(), 16u);
    EXPECT_EQ(encrypt("123456789", key).size(), 32u);
    // A short block is filled with zero bytes; a short key likewise.
    EXPECT_EQ(encrypt("abc", key), encrypt(std::string("abc\0\0\0\0\0", 8), key));
    EXPECT_EQ(encrypt("user", key), encrypt("user", padded));
    // Only 16 key bytes count.
    std::vector<unsigned char> longKey = padded;
    longKey.insert(longKey.end(), {'x', 'y', 'z'});
    EXPECT_EQ(encrypt("user", longKey), encrypt("user", padded));
    // An empty key is four zero words.
    EXPECT_EQ(encrypt("AAAAAAAA", {}), "ed23375a821a8c2d");
    // Blocks are enciphered one after the other, not chained.
    EXPECT_EQ(encrypt("AAAAAAAAAAAAAAAA", {}), "ed23375a821a8c2ded23375a821a8c2d");
}
