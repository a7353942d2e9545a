// A random crop at the edges and a faint noise, applied in place.
#include "captcha/perturb.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tessaly {
namespace {

constexpr int kMinSideToCrop = 17;
constexpr int kMaxCrop = 4;

// Levels added to a sample, indexed by three random bits: mostly -1, 0 or
// +1, now and then +-2.
constexpr int kNoise[8] = {-2, -1, -1, 0, 0, 1, 1, 2};

}  // namespace

void perturbPicture(Picture& picture, std::mt19937_64& random) {
  const int channels = picture.kind == Picture::Kind::kRgb8 ? 3 : 1;
  // The right and bottom edges only: moving the top-left corner would move
  // the encoder's 8x8 block grid over the picture, and on finely textured
  // pictures the blocks' rounding then differs from the plain transcode's
  // by far more than the noise does (about 8 dB of PSNR).
  int left = 0, right = 0, top = 0, bottom = 0;
  std::uint64_t edges = random();
  if (picture.width >= kMinSideToCrop) right = static_cast<int>(edges % (kMaxCrop + 1));
  if (picture.height >= kMinSideToCrop) bottom = static_cast<int>((edges >> 16) % (kMaxCrop + 1));
  const int width = picture.width - left - right;
  const int height = picture.height - top - bottom;
  if (width != picture.width || height != picture.height) {
    // Rows move towards the front, so the copy never overwrites what it still reads.
    const size_t oldRow = size_t(picture.width) * channels;
    const size_t newRow = size_t(width) * channels;
    for (int y = 0; y < height; ++y) {
      std::memmove(picture.pixels.data() + y * newRow,
                   picture.pixels.data() + (y + top) * oldRow + size_t(left) * channels, newRow);
    }
    picture.width = width;
    picture.height = height;
    picture.pixels.resize(newRow * height);
  }
  std::uint64_t bits = 0;
  int left_bits = 0;
  for (std::uint8_t& sample : picture.pixels) {
    if (left_bits < 3) {
      bits = random();
      left_bits = 64;
    }
    int v = sample + kNoise[bits & 7];
    bits >>= 3;
    left_bits -= 3;
    sample = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
  }
}

}  // namespace tessaly
