// Area-averaging reduction: each input row is narrowed once, then summed into the output rows it
// lies under.
#include "adapters/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace tessaly {
namespace {

// The input indices [first, first + weights.size()) under one output index,
// each with the share of it that lies under, divided by the output's span.
struct Span {
  int first = 0;
  std::vector<float> weights;
};

// The spans of `out` outputs over `in` inputs (out <= in): output i covers
// [i * in / out, (i + 1) * in / out).
std::vector<Span> spansOf(int in, int out) {
  std::vector<Span> spans(static_cast<std::size_t>(out));
  const double step = static_cast<double>(in) / out;
  for (int i = 0; i < out; ++i) {
    const double lo = i * step, hi = i + 1 == out ? in : (i + 1) * step;
    Span& s = spans[static_cast<std::size_t>(i)];
    s.first = static_cast<int>(std::floor(lo));
    const int last = std::min(in, static_cast<int>(std::ceil(hi))) - 1;
    for (int x = s.first; x <= last; ++x) {
      const double share = std::min<double>(x + 1, hi) - std::max<double>(x, lo);
      s.weights.push_back(static_cast<float>(share / (hi - lo)));
    }
  }
  return spans;
}

class AreaScaledRows : public RowSource {
 public:
  AreaScaledRows(std::unique_ptr<RowSource> inner, PictureSize size)
      : owned_(std::move(inner)),
        inner_(*owned_),
        size_(size),
        channels_(channelsOf(inner_.kind())),
        columns_(spansOf(inner_.width(), size.width)),
        rows_(spansOf(inner_.height(), size.height)),
        narrow_(static_cast<std::size_t>(size.width) * channels_),
        sums_(narrow_.size()),
        out_(narrow_.size() * kMaxRowsPerRead) {}

  Picture::Kind kind() const override { return inner_.kind(); }
  int width() const override { return size_.width; }
  int height() const override { return size_.height; }

  Error nextRows(int count, const std::uint8_t*& rows) override {
    const std::size_t stride = narrow_.size();
    for (int k = 0; k < count; ++k, ++next_) {
      const Span& span = rows_[static_cast<std::size_t>(next_)];
      std::fill(sums_.begin(), sums_.end(), 0.0f);
      for (std::size_t i = 0; i < span.weights.size(); ++i) {
        const int y = span.first + static_cast<int>(i);
        if (y != narrowed_) {
          if (Error err = narrowNext()) return err;
        }
        const float w = span.weights[i];
        for (std::size_t s = 0; s < stride; ++s) sums_[s] += w * narrow_[s];
      }
      std::uint8_t* to = out_.data() + static_cast<std::size_t>(k) * stride;
      for (std::size_t s = 0; s < stride; ++s) {
        to[s] = static_cast<std::uint8_t>(std::clamp(sums_[s] + 0.5f, 0.0f, 255.0f));
      }
    }
    rows = out_.data();
    return Error();
  }

 private:
  // Reads inner's next row and narrows it to the output's width.
  Error narrowNext() {
    if (batchLeft_ == 0) {
      const int n = std::min(kMaxRowsPerRead, inner_.height() - (narrowed_ + 1));
      if (Error err = inner_.nextRows(n, batch_)) return err;
      batchLeft_ = n;
    } else {
      batch_ += static_cast<std::size_t>(inner_.width()) * channels_;
    }
    --batchLeft_;
    ++narrowed_;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const Span& span = columns_[i];
      const std::uint8_t* from = batch_ + static_cast<std::size_t>(span.first) * channels_;
      for (int c = 0; c < channels_; ++c) {
        float sum = 0;
        for (std::size_t j = 0; j < span.weights.size(); ++j) {
          sum += span.weights[j] * from[j * channels_ + c];
        }
        narrow_[i * channels_ + c] = sum;
      }
    }
    return Error();
  }

  const std::unique_ptr<RowSource> owned_;
  RowSource& inner_;
  const PictureSize size_;
  const int channels_;
  const std::vector<Span> columns_, rows_;
  std::vector<float> narrow_;            // the input row `narrowed_` at the output's width
  std::vector<float> sums_;              // the output row being made
  std::vector<std::uint8_t> out_;        // the rows handed out
  const std::uint8_t* batch_ = nullptr;  // inner's current batch, at row `narrowed_`
  int batchLeft_ = 0;                    // rows of it after `narrowed_`
  int narrowed_ = -1;
  int next_ = 0;
};

}  // namespace

PictureSize fitWithin(int width, int height, int maxSide) {
  const int longer = std::max(width, height);
  if (maxSide <= 0 || longer <= maxSide) return {width, height};
  const double scale = static_cast<double>(maxSide) / longer;
  return {std::clamp(static_cast<int>(std::lround(width * scale)), 1, maxSide),
          std::clamp(static_cast<int>(std::lround(height * scale)), 1, maxSide)};
}

std::unique_ptr<RowSource> areaScaledRows(std::unique_ptr<RowSource> inner, PictureSize size) {
  return std::make_unique<AreaScaledRows>(std::move(inner), size);
}

}  // namespace tessaly
