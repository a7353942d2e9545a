// Perturbations of a picture's serve: a faint crop and noise row by row, or a strong geometric and
// colour change sampled from the whole decoded picture.
#include "captcha/perturb.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "adapters/resample.h"

// The loops below that vectorise are also built for x86-64 processors
// with AVX2 and FMA, and with AVX-512, one chosen when the program loads:
// on them each step covers two or four times the pixels. Not under
// ThreadSanitizer, whose instrumented choosers would run before its
// runtime is set up, while the program's symbols are being bound.
#if defined(__SANITIZE_THREAD__)
#define TESSALY_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSALY_THREAD_SANITIZER 1
#endif
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(TESSALY_THREAD_SANITIZER)
#define TESSALY_VECTOR_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TESSALY_VECTOR_CLONES
#endif

namespace tessaly {
namespace {

constexpr int kMinSideToCrop = 17;
constexpr int kMaxCrop = 4;

// Fills `out` with `n` uniformly random bytes from one draw, `seed`: a
// counter run through the SplitMix64 finaliser, eight bytes a step, with
// no step depending on another, so that steps overlap in the processor
// (and the loop vectorises where it has 64-bit vector multiplies).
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

// to[i] = from[i] plus a noise of three random bits, which give -2, -1,
// -1, 0, 0, 1, 1, 2: mostly within a level, now and then two. Each byte of
// `noise` (of (n + 1) / 2) serves two samples: its low three bits one of
// the first half, its next three one of the second. With no pointer
// aliasing another, both loops vectorise.
void addNoise(const std::uint8_t* __restrict from, const std::uint8_t* __restrict noise,
              std::uint8_t* __restrict to, std::size_t n) {
  const std::size_t half = (n + 1) / 2;
  for (std::size_t i = 0; i < half; ++i) {
    const int v = from[i] + (((noise[i] & 7) + 1) >> 1) - 2;
    to[i] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
  }
  from += half;
  to += half;
  for (std::size_t i = 0; i < n - half; ++i) {
    const int v = from[i] + ((((noise[i] >> 3) & 7) + 1) >> 1) - 2;
    to[i] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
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
    noise_.resize((outRow + 1) / 2);
    // Plain pointers: a store through a byte pointer may alias the
    // vectors' own members, which would keep the loop from vectorising.
    std::uint8_t* noise = noise_.data();
    for (int y = 0; y < count; ++y) {
      const std::uint8_t* from = in + static_cast<std::size_t>(y) * inRow;
      std::uint8_t* to = buffer_.data() + static_cast<std::size_t>(y) * outRow;
      fillNoise(random_(), noise, (outRow + 1) / 2);
      addNoise(from, noise, to, outRow);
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

// A uniform draw from [lo, hi).
double uniform(std::mt19937_64& random, double lo, double hi) {
  return lo + (hi - lo) * static_cast<double>(random() >> 11) * 0x1p-53;
}

// One output row's sampling: for each pixel, where its 2x2 neighbourhood
// starts in the picture's bytes and its position within it in 256ths.
struct RowSamples {
  std::int32_t* offset;
  std::int32_t* fractionX;
  std::int32_t* fractionY;
};

// Fills `at` for `n` pixels whose source positions start at (x, y) and step
// by (stepX, stepY), each clamped into [0, maxX] x [0, maxY] (edges
// repeated) with its neighbourhood's corner at most (lastX, lastY). Plain
// arithmetic without branches, so the loop vectorises.
TESSALY_VECTOR_CLONES void locateRow(float x, float y, float stepX, float stepY, float maxX,
                                     float maxY, int lastX, int lastY, int channels, int stride,
                                     int n, std::int32_t* __restrict offset,
                                     std::int32_t* __restrict fractionX,
                                     std::int32_t* __restrict fractionY) {
  for (int u = 0; u < n; ++u) {
    const float px = std::min(std::max(x + static_cast<float>(u) * stepX, 0.0f), maxX);
    const float py = std::min(std::max(y + static_cast<float>(u) * stepY, 0.0f), maxY);
    const int x0 = std::min(static_cast<int>(px), lastX);
    const int y0 = std::min(static_cast<int>(py), lastY);
    offset[u] = y0 * stride + x0 * channels;
    fractionX[u] = static_cast<int>((px - static_cast<float>(x0)) * 256 + 0.5f);
    fractionY[u] = static_cast<int>((py - static_cast<float>(y0)) * 256 + 0.5f);
  }
}

// The corners of each pixel's neighbourhood as two pairs, the top and the
// bottom, each pair in one 64-bit word: the left pixel's red, green and
// blue (or grey) in bytes 0 to 2, the right one's in bytes 3 to 5; byte 3
// of the left's and of the right's words (bytes 3 and 6) belong to other
// pixels and are masked off in the blend.
struct Corners {
  std::uint64_t* top;
  std::uint64_t* bottom;
};

std::uint64_t eightBytes(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Each pair is read as the eight bytes from the left pixel's red on. Near
// the end of the picture, where they would run past it, they are read up
// to 2 bytes earlier and shifted into place, without a branch.
void gatherRgb(const std::uint8_t* __restrict picture, std::size_t size,
               const std::int32_t* __restrict offset, std::size_t stride, int n,
               const Corners& to) {
  const std::int32_t lastWide = static_cast<std::int32_t>(size - stride - 8);
  for (int u = 0; u < n; ++u) {
    const std::int32_t read = std::min(offset[u], lastWide);
    const int shift = 8 * (offset[u] - read);
    const std::uint8_t* q = picture + read;
    to.top[u] = eightBytes(q) >> shift;
    to.bottom[u] = eightBytes(q + stride) >> shift;
  }
}

// The same a byte at a time, for grey pictures and for those a pixel wide
// or high, whose neighbours may be the pixel itself (`right`, `down` 0).
template <int C>
void gatherBytes(const std::uint8_t* __restrict picture, const std::int32_t* __restrict offset,
                 std::size_t right, std::size_t down, int n, const Corners& to) {
  const auto word = [](const std::uint8_t* q) {
    std::uint64_t v = q[0];
    if constexpr (C == 3) v |= std::uint64_t{q[1]} << 8 | std::uint64_t{q[2]} << 16;
    return v;
  };
  for (int u = 0; u < n; ++u) {
    const std::uint8_t* q = picture + offset[u];
    to.top[u] = word(q) | word(q + right) << 24;
    to.bottom[u] = word(q + down) | word(q + down + right) << 24;
  }
}

// A row's pixels from their words (below), each word's low C bytes in order.
template <int C>
[[gnu::always_inline]] inline void storeRowOf(const std::uint32_t* __restrict words, int n,
                                              std::uint8_t* __restrict out) {
  for (int u = 0; u < n; ++u) {
    for (int ch = 0; ch < C; ++ch)
      out[C * u + ch] = static_cast<std::uint8_t>(words[u] >> (8 * ch));
  }
}

// What colours a row: out = matrix * in + offset + shading + noise.
template <int C>
struct RowColour {
  float matrix[C][C];  // scaled to the blend's fixed point
  float offset[C];
  // The shading at (u, v): a slope plus two waves, each cos(a + b) of a
  // column's phase a (a table of amplitude * (cos a, sin a) per wave) and
  // the row's b.
  float shadeBase;  // with the row's slope in it
  float shadeSlopeX;
  const float* waveColumns;  // four blocks of a row's width: cos a, sin a of each wave
  float rowCos0, rowSin0, rowCos1, rowSin1;
  std::uint32_t noiseKey;  // drawn per row
};

// The noise of pixel `u` of a row: a counter under the row's key run
// through a 32-bit integer hash with full avalanche (a bijection, two
// multiplies), one byte per channel.
inline std::uint32_t noiseBits(std::uint32_t key, std::uint32_t u) {
  std::uint32_t z = key + u * 0x9E3779B9u;
  z ^= z >> 16;
  z *= 0x7FEB352Du;
  z ^= z >> 15;
  z *= 0x846CA68Bu;
  return z ^ (z >> 16);
}

// A row's pixels from the corners, each as a word of C bytes: blended
// bilinearly in integers (an RGB pixel's red and blue side by side in one
// word's two halves, rounded to a level after the horizontal pass; green
// and grey exact), then coloured, shaded and noised in floats, rounded and
// clamped. One pass with no branch and no pointer aliasing another, so it
// vectorises; a word a pixel keeps the vectors' lanes 32 bits wide.
template <int C>
[[gnu::always_inline]] inline void colourRowOf(const Corners& corners, const RowSamples& at,
                                               const RowColour<C>& colour, int n,
                                               std::uint32_t* __restrict words) {
  const std::uint64_t* __restrict top = corners.top;
  const std::uint64_t* __restrict bottom = corners.bottom;
  const std::int32_t* __restrict fractionX = at.fractionX;
  const std::int32_t* __restrict fractionY = at.fractionY;
  const float* __restrict cos0Columns = colour.waveColumns;
  const float* __restrict sin0Columns = cos0Columns + n;
  const float* __restrict cos1Columns = sin0Columns + n;
  const float* __restrict sin1Columns = cos1Columns + n;
  // Two nibbles summed: a triangular noise of -15..15, scaled, its -15 in
  // the offsets.
  constexpr float kNoiseScale = kStrongNoiseLevels / 15.0f;
  // Locals: nothing stored through `out` can then be taken to change them.
  float matrix[C][C], offset[C];
  for (int ch = 0; ch < C; ++ch) {
    offset[ch] = colour.offset[ch] - 15 * kNoiseScale;
    for (int j = 0; j < C; ++j) matrix[ch][j] = colour.matrix[ch][j];
  }
  const float shadeBase = colour.shadeBase, shadeSlopeX = colour.shadeSlopeX;
  const float cos0 = colour.rowCos0, sin0 = colour.rowSin0;
  const float cos1 = colour.rowCos1, sin1 = colour.rowSin1;
  const std::uint32_t key = colour.noiseKey;
  constexpr std::uint32_t kRedBlue = 0x00FF00FF;
  for (int u = 0; u < n; ++u) {
    const std::uint32_t wx1 = static_cast<std::uint32_t>(fractionX[u]), wx0 = 256 - wx1;
    const std::uint32_t wy1 = static_cast<std::uint32_t>(fractionY[u]), wy0 = 256 - wy1;
    const std::uint32_t tl = static_cast<std::uint32_t>(top[u]);
    const std::uint32_t tr = static_cast<std::uint32_t>(top[u] >> 24);
    const std::uint32_t bl = static_cast<std::uint32_t>(bottom[u]);
    const std::uint32_t br = static_cast<std::uint32_t>(bottom[u] >> 24);
    float in[C];
    if constexpr (C == 3) {
      // Each half at most 255 * 256 (+ 128 to round): no carry between them.
      const std::uint32_t topRb = (tl & kRedBlue) * wx0 + (tr & kRedBlue) * wx1 + 0x00800080;
      const std::uint32_t lowRb = (bl & kRedBlue) * wx0 + (br & kRedBlue) * wx1 + 0x00800080;
      const std::uint32_t rb = ((topRb >> 8) & kRedBlue) * wy0 + ((lowRb >> 8) & kRedBlue) * wy1;
      const std::uint32_t topG = ((tl >> 8) & 255) * wx0 + ((tr >> 8) & 255) * wx1;
      const std::uint32_t lowG = ((bl >> 8) & 255) * wx0 + ((br >> 8) & 255) * wx1;
      in[0] = static_cast<float>(static_cast<std::int32_t>(rb & 0xFFFF));
      in[1] = static_cast<float>(static_cast<std::int32_t>(topG * wy0 + lowG * wy1));
      in[2] = static_cast<float>(static_cast<std::int32_t>(rb >> 16));
    } else {
      const std::uint32_t topGrey = (tl & 255) * wx0 + (tr & 255) * wx1;
      const std::uint32_t lowGrey = (bl & 255) * wx0 + (br & 255) * wx1;
      in[0] = static_cast<float>(static_cast<std::int32_t>(topGrey * wy0 + lowGrey * wy1));
    }
    const float shade = shadeBase + shadeSlopeX * static_cast<float>(u) +
                        (cos0Columns[u] * cos0 - sin0Columns[u] * sin0) +
                        (cos1Columns[u] * cos1 - sin1Columns[u] * sin1);
    // Each channel's byte: the sum of its two nibbles, 0..30, all at once.
    const std::uint32_t bits = noiseBits(key, static_cast<std::uint32_t>(u));
    const std::uint32_t sums = (bits & 0x0F0F0F) + ((bits >> 4) & 0x0F0F0F);
    std::uint32_t pixel = 0;
    for (int ch = 0; ch < C; ++ch) {
      const int sum = static_cast<int>((sums >> (8 * ch)) & 255);
      float v = offset[ch] + shade + static_cast<float>(sum) * kNoiseScale;
      for (int j = 0; j < C; ++j) v += matrix[ch][j] * in[j];
      // Truncation rounds v + 0.5 down for every level the clamp keeps.
      const int level = std::clamp(static_cast<int>(v + 0.5f), 0, 255);
      pixel |= static_cast<std::uint32_t>(level) << (8 * ch);
    }
    words[u] = pixel;
  }
}

// The passes over a row's words, built for each processor (above); function
// templates cannot be.
TESSALY_VECTOR_CLONES void colourRgbRow(const Corners& corners, const RowSamples& at,
                                        const RowColour<3>& colour, int n,
                                        std::uint32_t* __restrict words) {
  colourRowOf<3>(corners, at, colour, n, words);
}
TESSALY_VECTOR_CLONES void colourGreyRow(const Corners& corners, const RowSamples& at,
                                         const RowColour<1>& colour, int n,
                                         std::uint32_t* __restrict words) {
  colourRowOf<1>(corners, at, colour, n, words);
}
TESSALY_VECTOR_CLONES void storeRgbRow(const std::uint32_t* __restrict words, int n,
                                       std::uint8_t* __restrict out) {
  storeRowOf<3>(words, n, out);
}
TESSALY_VECTOR_CLONES void storeGreyRow(const std::uint32_t* __restrict words, int n,
                                        std::uint8_t* __restrict out) {
  storeRowOf<1>(words, n, out);
}

// Every output pixel is sampled at an affine image of its position in the
// source, then coloured by out = matrix * in + offset, plus shading and
// noise.
class StrongRows : public RowSource {
 public:
  StrongRows(const Picture& picture, std::mt19937_64& random, int maxSide)
      : picture_(picture), random_(random), channels_(channelsOf(picture.kind)) {
    const double w = picture.width, h = picture.height;
    const bool mirror = (random_() & 1) != 0;
    // One edge of each pair cut deep and the other shallow: the content
    // moves by up to half the deep cut.
    const auto cuts = [&](double side, double& a, double& b) {
      const double deep = uniform(random_, kStrongMaxCrop / 2, kStrongMaxCrop) * side;
      const double shallow = uniform(random_, 0, kStrongMaxCrop / 3) * side;
      const bool first = (random_() & 1) != 0;
      a = first ? deep : shallow;
      b = first ? shallow : deep;
    };
    double left, right, top, bottom;
    cuts(w, left, right);
    cuts(h, top, bottom);
    // Turned by at least a third of the most either way.
    const double degrees = uniform(random_, kStrongMaxDegrees / 3, kStrongMaxDegrees);
    const double angle = ((random_() & 1) != 0 ? degrees : -degrees) * std::numbers::pi / 180;
    const double scale = uniform(random_, kStrongMinScale, kStrongMaxScale);
    const double aspect = std::sqrt(uniform(random_, 1 - kStrongMaxAspect, 1 + kStrongMaxAspect));

    // The crop window's centre and half sides, narrowed so that the window
    // turned by `angle` stays inside the picture.
    const double cx = (left + w - right) / 2, cy = (top + h - bottom) / 2;
    double halfW = (w - right - left) / 2, halfH = (h - bottom - top) / 2;
    const double c = std::cos(angle), s = std::sin(angle);
    const double roomX = std::min(cx, w - cx), roomY = std::min(cy, h - cy);
    const double fit = std::min({1.0, roomX / (halfW * std::abs(c) + halfH * std::abs(s)),
                                 roomY / (halfW * std::abs(s) + halfH * std::abs(c))});
    halfW *= fit;
    halfH *= fit;

    PictureSize out{std::max(1, static_cast<int>(std::lround(2 * halfW * scale * aspect))),
                    std::max(1, static_cast<int>(std::lround(2 * halfH * scale / aspect)))};
    out = fitWithin(out.width, out.height, maxSide);
    width_ = out.width;
    height_ = out.height;

    // Source position of output (u, v): centre + R * (mirrored offset).
    const double stepU = 2 * halfW / width_ * (mirror ? -1 : 1);
    const double stepV = 2 * halfH / height_;
    const double u0 = (mirror ? halfW : -halfW) + stepU / 2, v0 = -halfH + stepV / 2;
    // Pixel centres sit at +0.5: positions are shifted to sample indices.
    originX_ = cx + c * u0 - s * v0 - 0.5;
    originY_ = cy + s * u0 + c * v0 - 0.5;
    columnX_ = c * stepU;  // one output column
    columnY_ = s * stepU;
    rowX_ = -s * stepV;  // one output row
    rowY_ = c * stepV;

    drawColour();
    drawShading();
    const std::size_t n = static_cast<std::size_t>(width_);
    buffer_.resize(n * channels_ * kMaxRowsPerRead + 1);
    locations_.resize(3 * n);
    corners_.resize(2 * n);
    words_.resize(n);
  }

  Picture::Kind kind() const override { return picture_.kind; }
  int width() const override { return width_; }
  int height() const override { return height_; }

  Error nextRows(int count, const std::uint8_t*& rows) override {
    const std::size_t stride = static_cast<std::size_t>(width_) * channels_;
    for (int k = 0; k < count; ++k, ++next_) {
      std::uint8_t* to = buffer_.data() + static_cast<std::size_t>(k) * stride;
      if (channels_ == 3) {
        makeRow<3>(to);
      } else {
        makeRow<1>(to);
      }
    }
    rows = buffer_.data();
    return Error();
  }

 private:
  void drawColour() {
    const double contrast = uniform(random_, 1 - kStrongMaxContrast, 1 + kStrongMaxContrast);
    const double brightness = uniform(random_, -kStrongMaxBrightness, kStrongMaxBrightness) * 255;
    double gain[3];
    for (double& g : gain) g = uniform(random_, 1 - kStrongMaxGain, 1 + kStrongMaxGain);
    const double hue =
        uniform(random_, -kStrongMaxHueDegrees, kStrongMaxHueDegrees) * std::numbers::pi / 180;
    if (channels_ == 1) {
      const double g = (gain[0] + gain[1] + gain[2]) / 3;
      matrix_[0][0] = static_cast<float>(g * contrast);
      offset_[0] = static_cast<float>(g * 128 * (1 - contrast) + brightness);
      return;
    }
    // A turn by `hue` about the grey axis (1,1,1): greys stay grey.
    const double c = std::cos(hue), s = std::sin(hue) / std::numbers::sqrt3, t = (1 - c) / 3;
    const double turn[3][3] = {{c + t, t - s, t + s}, {t + s, c + t, t - s}, {t - s, t + s, c + t}};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j)
        matrix_[i][j] = static_cast<float>(gain[i] * contrast * turn[i][j]);
      offset_[i] = static_cast<float>(gain[i] * 128 * (1 - contrast) + brightness);
    }
  }

  // A light that falls unevenly: a slope across the picture and two soft
  // waves of about one cycle over it, as a shadow or a lamp would make.
  // Perceptual hashes keep only the picture's coarsest structure, which
  // this changes; a person looks through it.
  void drawShading() {
    const double full = kStrongMaxShading * 255;
    shadeSlopeX_ = static_cast<float>(uniform(random_, -full, full) / width_);
    shadeSlopeY_ = static_cast<float>(uniform(random_, -full, full) / height_);
    shadeBase_ = -(shadeSlopeX_ * width_ + shadeSlopeY_ * height_) / 2;
    waveColumns_.resize(static_cast<std::size_t>(width_) * 4);
    waveRows_.resize(static_cast<std::size_t>(height_) * 4);
    for (int w = 0; w < 2; ++w) {
      const double amplitude = uniform(random_, 0.5, 1) * kStrongMaxWave * 255;
      const double angle = uniform(random_, 0, 2 * std::numbers::pi);
      const double cycles = uniform(random_, 0.6, 1.6);
      const double phase = uniform(random_, 0, 2 * std::numbers::pi);
      const double kx = 2 * std::numbers::pi * cycles * std::cos(angle) / width_;
      const double ky = 2 * std::numbers::pi * cycles * std::sin(angle) / height_;
      // cos and sin of a + k * i by turning (cos a, sin a) by k at each
      // step, in doubles: over a few thousand steps the error stays far
      // below a float's.
      const auto turned = [](double start, double step, int n, double scale, float* cosines,
                             float* sines, int every) {
        const double cosStep = std::cos(step), sinStep = std::sin(step);
        double c = std::cos(start), s = std::sin(start);
        for (int i = 0; i < n; ++i) {
          cosines[i * every] = static_cast<float>(scale * c);
          sines[i * every] = static_cast<float>(scale * s);
          const double next = c * cosStep - s * sinStep;
          s = s * cosStep + c * sinStep;
          c = next;
        }
      };
      float* columns = &waveColumns_[2 * w * static_cast<std::size_t>(width_)];
      turned(phase, kx, width_, amplitude, columns, columns + width_, 1);
      turned(0, ky, height_, 1.0, &waveRows_[2 * w], &waveRows_[2 * w + 1], 4);
    }
  }

  // Row next_ into `to`: where each pixel samples the picture, its
  // neighbourhood's corners, then the blend and the colour change.
  template <int C>
  void makeRow(std::uint8_t* to) {
    const int w = picture_.width, h = picture_.height, n = width_;
    const std::size_t stride = static_cast<std::size_t>(w) * C;
    const RowSamples at{locations_.data(), locations_.data() + n, locations_.data() + 2 * n};
    locateRow(static_cast<float>(originX_ + next_ * rowX_),
              static_cast<float>(originY_ + next_ * rowY_), static_cast<float>(columnX_),
              static_cast<float>(columnY_), static_cast<float>(w - 1), static_cast<float>(h - 1),
              std::max(0, w - 2), std::max(0, h - 2), C, static_cast<int>(stride), n, at.offset,
              at.fractionX, at.fractionY);
    const Corners corners{corners_.data(), corners_.data() + n};
    const std::uint8_t* p = picture_.pixels.data();
    // Eight bytes read from the first pixel on stay within the picture.
    if (C == 3 && w > 1 && h > 1 && picture_.pixels.size() >= stride + 8) {
      gatherRgb(p, picture_.pixels.size(), at.offset, stride, n, corners);
    } else {
      gatherBytes<C>(p, at.offset, w > 1 ? C : 0, h > 1 ? stride : 0, n, corners);
    }
    // The blend gives red and blue times 256, green and grey times 65536.
    RowColour<C> colour{};
    for (int ch = 0; ch < C; ++ch) {
      colour.offset[ch] = offset_[ch];
      for (int j = 0; j < C; ++j) {
        colour.matrix[ch][j] = matrix_[ch][j] * (C == 3 && j != 1 ? 0x1p-8f : 0x1p-16f);
      }
    }
    colour.shadeBase = shadeBase_ + shadeSlopeY_ * static_cast<float>(next_);
    colour.shadeSlopeX = shadeSlopeX_;
    colour.waveColumns = waveColumns_.data();
    const float* rowWaves = &waveRows_[4 * static_cast<std::size_t>(next_)];
    colour.rowCos0 = rowWaves[0];
    colour.rowSin0 = rowWaves[1];
    colour.rowCos1 = rowWaves[2];
    colour.rowSin1 = rowWaves[3];
    colour.noiseKey = static_cast<std::uint32_t>(random_() >> 32);
    if constexpr (C == 3) {
      colourRgbRow(corners, at, colour, n, words_.data());
      storeRgbRow(words_.data(), n, to);
    } else {
      colourGreyRow(corners, at, colour, n, words_.data());
      storeGreyRow(words_.data(), n, to);
    }
  }

  const Picture& picture_;
  std::mt19937_64& random_;
  const int channels_;
  int width_ = 0, height_ = 0, next_ = 0;
  double originX_ = 0, originY_ = 0;
  double columnX_ = 0, columnY_ = 0, rowX_ = 0, rowY_ = 0;
  float matrix_[3][3] = {};
  float offset_[3] = {};
  float shadeBase_ = 0, shadeSlopeX_ = 0, shadeSlopeY_ = 0;
  // Of each wave in turn, a block of cos a and one of sin a per column, times its amplitude.
  std::vector<float> waveColumns_;
  std::vector<float> waveRows_;  // per row: cos b, sin b of each wave
  std::vector<std::uint8_t> buffer_;
  std::vector<std::int32_t> locations_;  // one row's offsets, then its x and y fractions
  std::vector<std::uint64_t> corners_;   // one row's top pairs, then its bottom ones
  std::vector<std::uint32_t> words_;
};

}  // namespace

std::unique_ptr<RowSource> perturbRows(RowSource& decoded, std::mt19937_64& random) {
  return std::make_unique<PerturbedRows>(decoded, random);
}

std::unique_ptr<RowSource> strongPerturbRows(const Picture& picture, std::mt19937_64& random,
                                             int maxSide) {
  return std::make_unique<StrongRows>(picture, random, maxSide);
}

}  // namespace tessaly
