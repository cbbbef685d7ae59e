/*
 * Turns bytes and a key into hexadecimal text through the XTEA block cipher. xteaEncryptToHex
 * loads the key into words once, then packs, enciphers and prints one 8-byte block after another,
 * with nothing carried from block to block. xteaDecipher mirrors xteaEncipher and restores a block
 * only with the same key words and cycle count.
 */
#include "broadcast/plrncipher.h"

#include <cstdio>

namespace {

uint32_t be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void appendHexWord(std::string& out, uint32_t word)
{
    char digits[9];
    // snprintf writes eight digits and a terminator, hence nine chars; only the digits are
    // appended.
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(word));
    out.append(digits, 8);
}

} // namespace

void xteaEncipher(uint32_t block[2], const uint32_t key[4], unsigned cycles)
{
    constexpr uint32_t delta = 0x9E3779B9;
    uint32_t v0 = block[0];
    uint32_t v1 = block[1];
    uint32_t sum = 0;
    for (unsigned i = 0; i < cycles; ++i) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        sum += delta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    block[0] = v0;
    block[1] = v1;
}

void xteaDecipher(uint32_t block[2], const uint32_t key[4], unsigned cycles)
{
    constexpr uint32_t delta = 0x9E3779B9;
    uint32_t v0 = block[0];
    uint32_t v1 = block[1];
    // Starts at the sum that enciphering ends with, modulo 2^32 (0xC6EF3720 for 32 cycles), so the
    // steps can be undone in reverse order.
    uint32_t sum = delta * cycles;
    for (unsigned i = 0; i < cycles; ++i) {
        v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
        sum -= delta;
        v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    }
    block[0] = v0;
    block[1] = v1;
}

void xteaKeyWords(const unsigned char* key, size_t keyLength, uint32_t words[4])
{
    unsigned char keyBytes[16] = {};
    for (size_t i = 0; i < keyLength && i < sizeof keyBytes; ++i) keyBytes[i] = key[i];
    for (int i = 0; i < 4; ++i) words[i] = be32(keyBytes + 4 * i);
}

std::string xteaEncryptToHex(const unsigned char* data, size_t length, const unsigned char* key, size_t keyLength)
{
    uint32_t words[4];
    xteaKeyWords(key, keyLength, words);

    std::string out;
    // Rounds up to whole blocks at 16 digits each: 9 bytes give 2 blocks and 32 digits.
    out.reserve((length + 7) / 8 * 16);
    for (size_t at = 0; at < length; at += 8) {
        unsigned char blockBytes[8] = {};
        for (size_t i = 0; i < 8 && at + i < length; ++i) blockBytes[i] = data[at + i];
        uint32_t block[2] = {be32(blockBytes), be32(blockBytes + 4)};
        xteaEncipher(block, words, 32);
        appendHexWord(out, block[0]);
        appendHexWord(out, block[1]);
    }
    return out;
}
