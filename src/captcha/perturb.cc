// A random crop at the right and bottom edges and a faint noise, on whole pictures or row by row.
#include "captcha/perturb.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tessaly {
namespace {

constexpr int kMinSideToCrop = 17;
constexpr int kMaxCrop = 4;

// Fills `out` with `n` uniformly random bytes from one draw, `seed`: a
// counter run through the SplitMix64 finaliser, eight bytes a step, with
// no step depending on another, so the loop vectorises.
void fillNoise(std::uint64_t seed, std::uint8_t* out, std::size_t n) {
  const std::size_t words = (n + 7) / 8;
  std::uint64_t buffer[64];
  for (std::size_t done = 0; done < words;) {
    const std::size_t batch = std::min<std::size_t>(64, words - done);
    for (std::size_t i = 0; i < batch; ++i) {
      std::uint64_t z = seed + (done + i + 1) * 0x9E3779B97F4A7C15ull;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      buffer[i] = z ^ (z >> 31);
    }
    const std::size_t offset = done * 8;
    std::memcpy(out + offset, buffer, std::min(batch * 8, n - offset));
    done += batch;
  }
}

// The rows of `inner` less the cropped right and bottom edges, with noise
// added to every sample, each row's drawn in row order as it is asked for.
class PerturbedRows : public RowSource {
 public:
  PerturbedRows(RowSource& inner, std::mt19937_64& random) : inner_(inner), random_(random) {
    // The right and bottom edges only: moving the top-left corner would
    // move the encoder's 8x8 block grid over the picture, and on finely
    // textured pictures the blocks' rounding then differs from the plain
    // transcode's by far more than the noise does (about 8 dB of PSNR).
    std::uint64_t edges = random_();
    int right = 0, bottom = 0;
    if (inner.width() >= kMinSideToCrop) right = static_cast<int>(edges % (kMaxCrop + 1));
    if (inner.height() >= kMinSideToCrop) bottom = static_cast<int>((edges >> 16) % (kMaxCrop + 1));
    width_ = inner.width() - right;
    height_ = inner.height() - bottom;
  }

  Picture::Kind kind() const override { return inner_.kind(); }
  int width() const override { return width_; }
  int height() const override { return height_; }

  Error nextRows(int count, const std::uint8_t*& rows) override {
    const std::uint8_t* in = nullptr;
    if (Error err = inner_.nextRows(count, in)) return err;
    const std::size_t channels = static_cast<std::size_t>(channelsOf(inner_.kind()));
    const std::size_t inRow = static_cast<std::size_t>(inner_.width()) * channels;
    const std::size_t outRow = static_cast<std::size_t>(width_) * channels;
    buffer_.resize(outRow * static_cast<std::size_t>(count));
    noise_.resize(outRow);
    for (int y = 0; y < count; ++y) {
      const std::uint8_t* from = in + static_cast<std::size_t>(y) * inRow;
      std::uint8_t* to = buffer_.data() + static_cast<std::size_t>(y) * outRow;
      fillNoise(random_(), noise_.data(), outRow);
      // Three random bits a sample give -2, -1, -1, 0, 0, 1, 1, 2: mostly
      // within a level, now and then two.
      for (std::size_t i = 0; i < outRow; ++i) {
        const int v = from[i] + (((noise_[i] & 7) + 1) >> 1) - 2;
        to[i] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
      }
    }
    rows = buffer_.data();
    return Error();
  }

 private:
  RowSource& inner_;
  std::mt19937_64& random_;
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> noise_;
};

}  // namespace

std::unique_ptr<RowSource> perturbRows(RowSource& decoded, std::mt19937_64& random) {
  return std::make_unique<PerturbedRows>(decoded, random);
}

}  // namespace tessaly
