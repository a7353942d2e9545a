// The ChaCha20 block function against the published vectors, and the generator built on it.
#include "base/random.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/chacha20.h"
#include "support/chi_square.h"

namespace tessaly {
namespace {

// Checks the ChaCha20 block function on its own, then the random stream drawn from it. The hex
// helpers turn test strings into the fixed-size keys and nonces that chacha20Block takes, and its
// output is compared with known keystream and, by XOR, with a known ciphertext. RandomStream is
// driven through FakeSource, which stands in for system entropy, so draws are repeatable and each
// request for seed bytes can be counted. The last test calls generateRandInt, which takes no
// source, and so checks only ranges.
std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  // Takes whole pairs only: "abc" gives the single byte 0xab. Comparing i + 1 with the size, not i
  // with size() - 1, keeps an empty string from wrapping the unsigned bound.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The expected length comes from the array type. A mismatch is reported with EXPECT because ASSERT
// cannot be used in a function that returns a value.
template <typename Array>
Array arrayFromHex(const std::string& hex) {
  Array a{};
  const std::vector<std::uint8_t> bytes = fromHex(hex);
  EXPECT_EQ(bytes.size(), a.size()) << hex;
  // Copies the shorter of the two lengths, so a mistyped string fails the check above without
  // writing past the array; bytes not supplied stay zero.
  std::copy(bytes.begin(), bytes.begin() + std::min(bytes.size(), a.size()), a.begin());
  return a;
}

const std::string kCountingKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// 64 hex digits, two to a byte, make the 32 bytes of a key.
const std::string kZeroKey(64, '0');

TEST(ChaCha20, BlocksMatchTheReferenceKeystream) {
  struct Case {
    const char* name;
    std::string key;
    std::uint32_t counter;
    std::string nonce;
    std::string block;
  };
  // The second and third cases differ only in the counter, and the second and last only in one
  // nonce byte, so an input that is ignored or misplaced shows up as a wrong block.
  const Case cases[] = {
      {"the block function's worked example", kCountingKey, 1, "000000090000004a00000000",
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
       "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
      {"zero key, zero nonce, block 0", kZeroKey, 0, "000000000000000000000000",
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
      {"zero key, zero nonce, block 1", kZeroKey, 1, "000000000000000000000000",
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
       "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
      {"second key byte set, block 2",
       "00ff000000000000000000000000000000000000000000000000000000000000", 2,
       "000000000000000000000000",
       "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca"
       "13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
      {"last nonce byte set", kZeroKey, 0, "000000000000000000000002",
       "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c7"
       "8a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChaChaBlock got = chacha20Block(arrayFromHex<ChaChaKey>(c.key), c.counter,
                                          arrayFromHex<ChaChaNonce>(c.nonce));
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), fromHex(c.block));
  }
}

TEST(ChaCha20, EncryptsTheReferenceTextFromBlockOne) {
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::vector<std::uint8_t> want = fromHex(
      "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dab"
      "cd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806"
      "818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
  const ChaChaKey key = arrayFromHex<ChaChaKey>(kCountingKey);
  const ChaChaNonce nonce = arrayFromHex<ChaChaNonce>("000000000000004a00000000");
  std::vector<std::uint8_t> got;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The counter starts at 1 and moves on every 64 bytes: i = 63 still uses block 1, i = 64 uses
    // block 2. The block is computed afresh for each byte, so no keystream position has to be
    // kept.
    const ChaChaBlock block = chacha20Block(key, static_cast<std::uint32_t>(1 + i / 64), nonce);
    got.push_back(static_cast<std::uint8_t>(text[i]) ^ block[i % 64]);
  }
  EXPECT_EQ(got, want);
}

// A source that hands out `fill` bytes and counts its calls.
struct FakeSource {
  std::uint8_t fill = 0;
  int calls = 0;
  bool fails = false;
  // The returned function holds a pointer to this object, so the FakeSource must outlive the
  // stream and stay where it is.
  EntropySource source() {
    return [this](std::uint8_t* out, std::size_t size) {
      // Counted before the failure check, so failed calls count too.
      ++calls;
      if (fails) return Error::Of("getrandom: function not implemented");
      std::fill(out, out + size, fill);
      return Error();
    };
  }
};

TEST(RandomStream, DrawsDependOnTheSourcesBytesAlone) {
  FakeSource a{.fill = 7}, b{.fill = 7}, c{.fill = 8};
  RandomStream sa(a.source()), sb(b.source()), sc(c.source());
  int differ = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t x = sa.next();
    EXPECT_EQ(x, sb.next()) << "draw " << i;
    // sc must draw once in every round, as sa and sb do, to keep the three streams in step.
    if (x != sc.next()) ++differ;
  }
  EXPECT_EQ(differ, 1000);
}

TEST(RandomStream, SeedsItselfAtTheFirstDrawAndMixesInFreshBytesEveryMebibyte) {
  FakeSource fake{.fill = 1};
  RandomStream stream(fake.source());
  EXPECT_EQ(fake.calls, 0);
  stream.next();
  EXPECT_EQ(fake.calls, 1);
  // The draw above took the first 8 bytes, so this brings the total to exactly kReseedBytes: for
  // 1048576 bytes, 131071 more draws.
  for (std::uint64_t drawn = 8; drawn < RandomStream::kReseedBytes; drawn += 8) stream.next();
  EXPECT_EQ(fake.calls, 1);
  // The next refill is due past the mebibyte.
  for (std::size_t i = 0; i < RandomStream::kRefillBlocks * 8; ++i) stream.next();
  // The loop above draws kRefillBlocks blocks of 64 bytes, 8 draws each. That is one full refill,
  // enough to reach the next one wherever the buffer stood.
  EXPECT_EQ(fake.calls, 2);
}

TEST(RandomStream, AFailingSourceIsReportedAndTheStreamGoesOn) {
  FakeSource fake{.fails = true};
  RandomStream stream(fake.source());
  Error err = stream.reseed();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "getrandom: function not implemented");
  stream.next();  // logs the failure again, draws all the same
  // One call from reseed() and one from next(): a failed reseed does not count as seeding, so the
  // first draw asks again.
  EXPECT_EQ(fake.calls, 2);
}

TEST(RandomStream, DrawsBelowABoundAreUniform) {
  // Fixed key bytes: the same draws on every run, so the bounds hold or fail for good.
  FakeSource fake{.fill = 3};
  // One stream serves all the bounds in turn, so reordering them changes which draws each one
  // gets.
  RandomStream stream(fake.source());
  for (std::uint64_t bound : {2, 6, 9, 16, 100}) {
    SCOPED_TRACE("below " + std::to_string(bound));
    std::vector<long> counts(bound);
    for (int i = 0; i < 50000; ++i) {
      const std::uint64_t v = stream.below(bound);
      // Must stop the test here, since v indexes counts on the next line.
      ASSERT_LT(v, bound);
      ++counts[v];
    }
    // The counts add up to 50000, so only bound - 1 of them are free; that is the number of
    // degrees of freedom.
    EXPECT_LT(testing::chiSquare(counts), testing::chiSquareBound(static_cast<double>(bound - 1)));
  }
}

TEST(RandomStream, IntegersFillTheRangeAskedForAndNoMore) {
  struct Case {
    std::int64_t min, max;
  };
  // The upper end is excluded. For {5, 6} only 5 can come out: half is 0 and offset 0 satisfies
  // both tests below. For {-3, 3} half is 3, so -3 to 0 count as low and 0 to 2 as high.
  const Case cases[] = {{5, 6}, {-3, 3}, {INT64_MIN, INT64_MAX}, {0, INT64_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max));
    // Both halves of the range are reached, in unsigned arithmetic so that
    // the widest range does not overflow.
    const std::uint64_t half =
        (static_cast<std::uint64_t>(c.max) - static_cast<std::uint64_t>(c.min)) / 2;
    bool low = false, high = false;
    for (int i = 0; i < 2000; ++i) {
      const std::int64_t v = generateRandInt(c.min, c.max);
      ASSERT_GE(v, c.min);
      ASSERT_LT(v, c.max);
      const std::uint64_t offset =
          static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(c.min);
      low = low || offset <= half;
      high = high || offset >= half;
    }
    EXPECT_TRUE(low && high);
  }
}

}  // namespace
}  // namespace tessaly
