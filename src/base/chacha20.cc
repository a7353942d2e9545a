// The ChaCha20 block function over 32-bit words.
#include "base/chacha20.h"

#include <bit>

namespace tessaly {
namespace {

// Shifts make the result independent of the host's byte order and of alignment: bytes 01 02 03 04
// give 0x04030201. Widening before the shift keeps a high top byte out of an int's sign bit.
std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Updates four distinct words in place; each step uses the one before, so the order is fixed. Sums
// wrap modulo 2^32.
void quarterRound(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

ChaChaBlock chacha20Block(const ChaChaKey& key, std::uint32_t counter, const ChaChaNonce& nonce) {
  // "expand 32-byte k"
  std::array<std::uint32_t, 16> input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) input[4 + i] = load32(&key[4 * i]);
  input[12] = counter;
  for (int i = 0; i < 3; ++i) input[13 + i] = load32(&nonce[4 * i]);

  // The rounds work on a copy because `input` is needed again for the final sum.
  std::array<std::uint32_t, 16> x = input;
  // Each pass is two rounds, so ten passes make twenty.
  for (int round = 0; round < 10; ++round) {
    quarterRound(x, 0, 4, 8, 12);  // columns
    quarterRound(x, 1, 5, 9, 13);
    quarterRound(x, 2, 6, 10, 14);
    quarterRound(x, 3, 7, 11, 15);
    quarterRound(x, 0, 5, 10, 15);  // diagonals
    quarterRound(x, 1, 6, 11, 12);
    quarterRound(x, 2, 7, 8, 13);
    quarterRound(x, 3, 4, 9, 14);
  }
  ChaChaBlock out;
  for (int i = 0; i < 16; ++i) {
    // The rounds alone can be run backwards to the key; adding the input prevents that.
    const std::uint32_t word = x[i] + input[i];
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return out;
}

}  // namespace tessaly
