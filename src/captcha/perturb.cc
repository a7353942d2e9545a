// Perturbations of a picture's serve: a faint crop and noise row by row, or a strong geometric and
// colour change sampled from the whole decoded picture.
#include "captcha/perturb.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "adapters/resample.h"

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

// Every output pixel is sampled at an affine image of its position in the
// source, then coloured by out = matrix * in + offset, plus noise.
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
    buffer_.resize(static_cast<std::size_t>(width_) * channels_ * kMaxRowsPerRead);
    noise_.resize(static_cast<std::size_t>(width_) * channels_);
    samples_.resize(noise_.size());
    shade_.resize(static_cast<std::size_t>(width_));
  }

  Picture::Kind kind() const override { return picture_.kind; }
  int width() const override { return width_; }
  int height() const override { return height_; }

  Error nextRows(int count, const std::uint8_t*& rows) override {
    const std::size_t stride = static_cast<std::size_t>(width_) * channels_;
    for (int k = 0; k < count; ++k, ++next_) {
      std::uint8_t* to = buffer_.data() + static_cast<std::size_t>(k) * stride;
      if (channels_ == 3) {
        sampleRow<3>(samples_.data());
      } else {
        sampleRow<1>(samples_.data());
      }
      // The shading at (u, v): a slope plus two waves, each cos(a + b) of
      // a column's phase a and a row's b, expanded into tables.
      const float slopeV = shadeSlopeY_ * next_;
      const float rowCos0 = waveRows_[4 * next_], rowSin0 = waveRows_[4 * next_ + 1];
      const float rowCos1 = waveRows_[4 * next_ + 2], rowSin1 = waveRows_[4 * next_ + 3];
      for (int u = 0; u < width_; ++u) {
        const float* cu = &waveColumns_[4 * static_cast<std::size_t>(u)];
        shade_[u] = shadeBase_ + shadeSlopeX_ * u + slopeV + (cu[0] * rowCos0 - cu[1] * rowSin0) +
                    (cu[2] * rowCos1 - cu[3] * rowSin1);
      }
      if (channels_ == 3) {
        colourRow<3>(to);
      } else {
        colourRow<1>(to);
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
      for (int u = 0; u < width_; ++u) {
        waveColumns_[4 * u + 2 * w] = static_cast<float>(amplitude * std::cos(kx * u + phase));
        waveColumns_[4 * u + 2 * w + 1] = static_cast<float>(amplitude * std::sin(kx * u + phase));
      }
      for (int v = 0; v < height_; ++v) {
        waveRows_[4 * v + 2 * w] = static_cast<float>(std::cos(ky * v));
        waveRows_[4 * v + 2 * w + 1] = static_cast<float>(std::sin(ky * v));
      }
    }
  }

  // Row next_'s samples, each the picture's between the pixel centres
  // around its source position (edges repeated).
  template <int C>
  void sampleRow(float* out) const {
    const int w = picture_.width, h = picture_.height;
    const float maxX = static_cast<float>(w - 1), maxY = static_cast<float>(h - 1);
    const double startX = originX_ + next_ * rowX_, startY = originY_ + next_ * rowY_;
    const std::uint8_t* p = picture_.pixels.data();
    const std::size_t stride = static_cast<std::size_t>(w) * C;
    const std::size_t right = w > 1 ? C : 0, down = h > 1 ? stride : 0;
    for (int u = 0; u < width_; ++u, out += C) {
      const float x = std::clamp(static_cast<float>(startX + u * columnX_), 0.0f, maxX);
      const float y = std::clamp(static_cast<float>(startY + u * columnY_), 0.0f, maxY);
      const int x0 = std::min(static_cast<int>(x), std::max(0, w - 2));
      const int y0 = std::min(static_cast<int>(y), std::max(0, h - 2));
      const float fx = x - x0, fy = y - y0;
      const std::uint8_t* q = p + y0 * stride + static_cast<std::size_t>(x0) * C;
      for (int ch = 0; ch < C; ++ch) {
        const float a = q[ch], b = q[right + ch], c = q[down + ch], d = q[down + right + ch];
        const float top = a + (b - a) * fx, low = c + (d - c) * fx;
        out[ch] = top + (low - top) * fy;
      }
    }
  }

  // The colour change, the shading and the noise over row next_'s samples.
  template <int C>
  void colourRow(std::uint8_t* to) {
    fillNoise(random_(), noise_.data(), noise_.size());
    const float* in = samples_.data();
    const std::uint8_t* n = noise_.data();
    const float* shade = shade_.data();
    // Locals: each byte stored through `to` may alias the members, which
    // would otherwise be loaded again for every sample.
    float matrix[C][C], offset[C];
    for (int ch = 0; ch < C; ++ch) {
      offset[ch] = offset_[ch];
      for (int j = 0; j < C; ++j) matrix[ch][j] = matrix_[ch][j];
    }
    // Two nibbles summed: a triangular noise of -15..15, scaled.
    constexpr float kNoiseScale = kStrongNoiseLevels / 15.0f;
    const int width = width_;
    for (int u = 0; u < width; ++u, in += C, n += C, to += C) {
      for (int ch = 0; ch < C; ++ch) {
        float v = offset[ch] + shade[u] +
                  static_cast<float>((n[ch] & 15) + (n[ch] >> 4) - 15) * kNoiseScale;
        for (int j = 0; j < C; ++j) v += matrix[ch][j] * in[j];
        to[ch] = static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
      }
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
  std::vector<float> waveColumns_;  // per column: a cos, a sin of each wave, times its amplitude
  std::vector<float> waveRows_;     // per row: cos b, sin b of each wave
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> noise_;
  std::vector<float> samples_;  // one row, before the colour change
  std::vector<float> shade_;    // one row of the shading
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
