// PNG decoding on libspng, row by row where the file allows it.
#include "adapters/png_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/spng_context.h"

namespace tessaly {
namespace {

// Sides beyond this are refused by libspng itself; the pixel count is
// checked against kMaxPicturePixels once the header is read.
constexpr std::uint32_t kMaxSide = std::uint32_t{1} << 24;
// Memory for ancillary chunks (text, profiles, Exif), which are not used.
constexpr std::size_t kChunkLimit = std::size_t{16} << 20;

Error pngError(int code) { return Error::Of(std::string("png: ") + spng_strerror(code)); }

// RGBA samples to premultiplied RGB.
void premultiply8(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, src += 4, dst += 3) {
    const unsigned r = src[0], g = src[1], b = src[2], a = src[3];
    dst[0] = static_cast<std::uint8_t>(r * a / 255);
    dst[1] = static_cast<std::uint8_t>(g * a / 255);
    dst[2] = static_cast<std::uint8_t>(b * a / 255);
  }
}

void premultiply16(const std::uint16_t* src, std::uint8_t* dst, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, src += 4, dst += 3) {
    const std::uint32_t a = src[3];
    dst[0] = static_cast<std::uint8_t>((src[0] * a / 65535) >> 8);
    dst[1] = static_cast<std::uint8_t>((src[1] * a / 65535) >> 8);
    dst[2] = static_cast<std::uint8_t>((src[2] * a / 65535) >> 8);
  }
}

// The libspng format asked for, and how its rows become picture rows.
enum class Layout { kGrey8, kRgb8, kRgba8, kRgba16 };

int formatOf(Layout layout) {
  switch (layout) {
    case Layout::kGrey8: return SPNG_FMT_G8;
    case Layout::kRgb8: return SPNG_FMT_RGB8;
    case Layout::kRgba8: return SPNG_FMT_RGBA8;
    default: return SPNG_FMT_RGBA16;
  }
}

std::size_t bytesPerPixel(Layout layout) {
  switch (layout) {
    case Layout::kGrey8: return 1;
    case Layout::kRgb8: return 3;
    case Layout::kRgba8: return 4;
    default: return 8;
  }
}

class PngRows : public RowSource {
 public:
  Error open(std::string_view data);

  Picture::Kind kind() const override { return kind_; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  Error nextRows(int count, const std::uint8_t*& rows) override;

 private:
  // Converts one row of samples in the file's layout at `samples` into the
  // picture's layout at `out`.
  void convertRow(const std::uint8_t* samples, std::uint8_t* out) const;
  Error failed(int code) {
    failed_ = true;
    return pngError(code);
  }

  SpngContextPtr ctx_;
  Layout layout_ = Layout::kRgb8;
  Picture::Kind kind_ = Picture::Kind::kRgb8;
  int width_ = 0, height_ = 0, next_ = 0;
  bool whole_ = false, failed_ = false;
  std::vector<std::uint8_t> batch_;   // kMaxRowsPerRead rows as handed out
  std::vector<std::uint16_t> row_;    // one row of samples, 16-bit aligned for RGBA16
  std::vector<std::uint16_t> image_;  // interlaced files: every row of samples
};

Error PngRows::open(std::string_view data) {
  ctx_.reset(spng_ctx_new(0));
  if (!ctx_) return Error::Of("png: out of memory for a decoder");
  spng_ctx* ctx = ctx_.get();
  int ret = spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  if (ret == 0) ret = spng_set_image_limits(ctx, kMaxSide, kMaxSide);
  if (ret == 0) ret = spng_set_chunk_limits(ctx, kChunkLimit, kChunkLimit);
  if (ret == 0) ret = spng_set_png_buffer(ctx, data.data(), data.size());
  spng_ihdr ihdr{};
  if (ret == 0) ret = spng_get_ihdr(ctx, &ihdr);
  if (ret != 0) return pngError(ret);

  const std::int64_t pixels = std::int64_t{ihdr.width} * ihdr.height;
  const std::string size = std::to_string(ihdr.width) + "x" + std::to_string(ihdr.height);
  if (pixels > kMaxPicturePixels) {
    return Error::Of("png: picture of " + size + " pixels is too large");
  }
  whole_ = ihdr.interlace_method != SPNG_INTERLACE_NONE;
  if (whole_ && pixels > kMaxWholePicturePixels) {
    return Error::Of("png: interlaced picture of " + size + " pixels is too large to decode whole");
  }
  spng_trns trns{};
  ret = spng_get_trns(ctx, &trns);
  if (ret != 0 && ret != SPNG_ECHUNKAVAIL) return pngError(ret);
  const bool transparency = ret == 0 || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                            ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  const bool wide = ihdr.bit_depth == 16;
  if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && !wide && !transparency) {
    layout_ = Layout::kGrey8;
  } else if (!transparency && !wide) {
    layout_ = Layout::kRgb8;
  } else if (!wide) {
    layout_ = Layout::kRgba8;
  } else {
    layout_ = Layout::kRgba16;  // with or without alpha: c*65535/65535 >> 8 when opaque
  }
  kind_ = layout_ == Layout::kGrey8 ? Picture::Kind::kGray8 : Picture::Kind::kRgb8;
  width_ = static_cast<int>(ihdr.width);
  height_ = static_cast<int>(ihdr.height);

  const int format = formatOf(layout_);
  const int flags = transparency ? SPNG_DECODE_TRNS : 0;
  std::size_t bytes = 0;
  if (ret = spng_decoded_image_size(ctx, format, &bytes); ret != 0) return pngError(ret);
  const std::size_t rowBytes = static_cast<std::size_t>(width_) * bytesPerPixel(layout_);
  batch_.resize(static_cast<std::size_t>(width_) * channelsOf(kind_) * kMaxRowsPerRead);
  if (whole_) {
    image_.resize((bytes + 1) / 2);
    ret = spng_decode_image(ctx, image_.data(), bytes, format, flags);
    // The decoder stops once it has the rows; the rest of the file, down
    // to IEND, holds the last IDAT checksum and must be there too.
    if (ret == 0) ret = spng_decode_chunks(ctx);
    if (ret != 0) return pngError(ret);
    return Error();
  }
  row_.resize((rowBytes + 1) / 2);
  ret = spng_decode_image(ctx, nullptr, 0, format, flags | SPNG_DECODE_PROGRESSIVE);
  if (ret != 0) return pngError(ret);
  return Error();
}

void PngRows::convertRow(const std::uint8_t* samples, std::uint8_t* out) const {
  const auto width = static_cast<std::size_t>(width_);
  switch (layout_) {
    case Layout::kGrey8: std::memcpy(out, samples, width); break;
    case Layout::kRgb8: std::memcpy(out, samples, width * 3); break;
    case Layout::kRgba8: premultiply8(samples, out, width); break;
    case Layout::kRgba16:
      premultiply16(reinterpret_cast<const std::uint16_t*>(samples), out, width);
      break;
  }
}

Error PngRows::nextRows(int count, const std::uint8_t*& rows) {
  if (failed_) return Error::Of("png: no rows after an error");
  count = std::clamp(count, 0, std::min(kMaxRowsPerRead, height_ - next_));
  const std::size_t outStride = static_cast<std::size_t>(width_) * channelsOf(kind_);
  const std::size_t rowBytes = static_cast<std::size_t>(width_) * bytesPerPixel(layout_);
  for (int i = 0; i < count; ++i) {
    const int y = next_ + i;
    const std::uint8_t* samples;
    if (whole_) {
      samples = reinterpret_cast<const std::uint8_t*>(image_.data()) + y * rowBytes;
    } else {
      const int ret = spng_decode_row(ctx_.get(), row_.data(), rowBytes);
      // The last row comes with SPNG_EOI, and only the last.
      if (ret != 0 && !(ret == SPNG_EOI && y == height_ - 1)) {
        return failed(ret == SPNG_EOI ? SPNG_EOF : ret);
      }
      samples = reinterpret_cast<const std::uint8_t*>(row_.data());
    }
    convertRow(samples, batch_.data() + i * outStride);
  }
  next_ += count;
  if (!whole_ && next_ == height_) {
    // As above: the rest of the file down to IEND must be there.
    if (const int ret = spng_decode_chunks(ctx_.get()); ret != 0) return failed(ret);
  }
  rows = batch_.data();
  return Error();
}

}  // namespace

Error openPngRows(std::string_view data, std::unique_ptr<RowSource>& rows) {
  return openRowSource<PngRows>(data, rows);
}

}  // namespace tessaly
