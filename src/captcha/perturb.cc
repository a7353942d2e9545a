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

// Levels added to a sample, indexed by three random bits: mostly -1, 0 or
// +1, now and then +-2.
constexpr int kNoise[8] = {-2, -1, -1, 0, 0, 1, 1, 2};

// The rows of `inner` less the cropped right and bottom edges, with noise
// added to every sample, drawn in row order as they are asked for.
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
    for (int y = 0; y < count; ++y) {
      const std::uint8_t* from = in + static_cast<std::size_t>(y) * inRow;
      std::uint8_t* to = buffer_.data() + static_cast<std::size_t>(y) * outRow;
      for (std::size_t i = 0; i < outRow; ++i) to[i] = noisy(from[i]);
    }
    rows = buffer_.data();
    return Error();
  }

 private:
  std::uint8_t noisy(std::uint8_t sample) {
    if (bitsLeft_ < 3) {
      bits_ = random_();
      bitsLeft_ = 64;
    }
    int v = sample + kNoise[bits_ & 7];
    bits_ >>= 3;
    bitsLeft_ -= 3;
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
  }

  RowSource& inner_;
  std::mt19937_64& random_;
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t bits_ = 0;
  int bitsLeft_ = 0;
};

}  // namespace

std::unique_ptr<RowSource> perturbRows(RowSource& decoded, std::mt19937_64& random) {
  return std::make_unique<PerturbedRows>(decoded, random);
}

}  // namespace tessaly
