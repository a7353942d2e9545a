// The ChaCha20 block function: 64 bytes of keystream from a key, a block counter and a nonce.
#ifndef TESSALY_BASE_CHACHA20_H_
#define TESSALY_BASE_CHACHA20_H_

#include <array>
#include <cstdint>

namespace tessaly {

using ChaChaKey = std::array<std::uint8_t, 32>;
using ChaChaNonce = std::array<std::uint8_t, 12>;
using ChaChaBlock = std::array<std::uint8_t, 64>;

// Block `counter` of the keystream under `key` and `nonce`: twenty rounds
// over the constants, the key, the counter and the nonce read as
// little-endian words, added to the input and written out little-endian.
// Encryption is this keystream XORed into the data, block 1 first.
ChaChaBlock chacha20Block(const ChaChaKey& key, std::uint32_t counter, const ChaChaNonce& nonce);

}  // namespace tessaly

#endif  // TESSALY_BASE_CHACHA20_H_
