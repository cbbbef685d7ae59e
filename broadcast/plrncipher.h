#pragma once
// The credential encoding of Pelorin 2.1: XTEA over 8-byte blocks, words
// big-endian, the result in lower-case hexadecimal. Stateless, thread-safe.
// The key and the results are secrets: never log them.

#include <cstddef>
#include <cstdint>
#include <string>

// One block of the published XTEA cipher, enciphered or deciphered in place.
void xteaEncipher(uint32_t block[2], const uint32_t key[4], unsigned cycles);
void xteaDecipher(uint32_t block[2], const uint32_t key[4], unsigned cycles);

// The key's first 16 bytes, zero-filled, as four big-endian words.
void xteaKeyWords(const unsigned char* key, size_t keyLength, uint32_t words[4]);

// The key (first 16 bytes, zero-filled, four big-endian words), the data
// zero-filled to a multiple of 8 bytes, each block enciphered with 32 cycles,
// each word as 8 hexadecimal digits. Empty data gives an empty text.
std::string xteaEncryptToHex(const unsigned char* data, size_t length, const unsigned char* key, size_t keyLength);
