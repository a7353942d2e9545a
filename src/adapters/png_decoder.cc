// PNG decoding on libspng, straight into the picture where no alpha applies.
#include "adapters/png_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// RGBA samples to premultiplied RGB, in place: each pixel is read whole
// before its three bytes are written, and the writes stay behind the reads.
void premultiply8(std::uint8_t* buffer, std::size_t pixels) {
  const std::uint8_t* src = buffer;
  std::uint8_t* dst = buffer;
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

// Sizes `buffer` for the whole image in `format` and decodes into it.
template <typename Sample>
int decodeInto(spng_ctx* ctx, int format, int flags, std::vector<Sample>& buffer) {
  std::size_t bytes = 0;
  if (int ret = spng_decoded_image_size(ctx, format, &bytes); ret != 0) return ret;
  buffer.resize(bytes / sizeof(Sample));
  return spng_decode_image(ctx, buffer.data(), bytes, format, flags);
}

// Decodes a non-interlaced picture with alpha into premultiplied RGB one
// row at a time.
int decodeRows(spng_ctx* ctx, Picture& out) {
  std::size_t bytes = 0;
  if (int ret = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &bytes); ret != 0) return ret;
  const auto width = static_cast<std::size_t>(out.width);
  std::vector<std::uint8_t> row(width * 4);
  out.pixels.resize(width * static_cast<std::size_t>(out.height) * 3);
  int ret = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8,
                              SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
  const auto height = static_cast<std::size_t>(out.height);
  // The last row comes with SPNG_EOI.
  for (std::size_t y = 0; ret == 0 && y < height; ++y) {
    ret = spng_decode_row(ctx, row.data(), row.size());
    if (ret != 0 && ret != SPNG_EOI) break;
    premultiply8(row.data(), width);
    std::copy_n(row.data(), width * 3, out.pixels.data() + y * width * 3);
  }
  return ret == SPNG_EOI ? 0 : ret;
}

}  // namespace

Error decodePng(std::string_view data, Picture& picture) {
  picture = Picture{};
  SpngContextPtr ctx(spng_ctx_new(0));
  if (!ctx) return Error::Of("png: out of memory for a decoder");
  int ret = spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  if (ret == 0) ret = spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
  if (ret == 0) ret = spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkLimit);
  if (ret == 0) ret = spng_set_png_buffer(ctx.get(), data.data(), data.size());
  spng_ihdr ihdr{};
  if (ret == 0) ret = spng_get_ihdr(ctx.get(), &ihdr);
  if (ret != 0) return pngError(ret);

  const std::int64_t pixels = std::int64_t{ihdr.width} * ihdr.height;
  if (pixels > kMaxPicturePixels) {
    return Error::Of("png: picture of " + std::to_string(ihdr.width) + "x" +
                     std::to_string(ihdr.height) + " pixels is too large");
  }
  spng_trns trns{};
  ret = spng_get_trns(ctx.get(), &trns);
  if (ret != 0 && ret != SPNG_ECHUNKAVAIL) return pngError(ret);
  const bool transparency = ret == 0 || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                            ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  const bool wide = ihdr.bit_depth == 16;

  Picture out;
  out.width = static_cast<int>(ihdr.width);
  out.height = static_cast<int>(ihdr.height);
  const auto count = static_cast<std::size_t>(pixels);
  if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && !wide && !transparency) {
    out.kind = Picture::Kind::kGray8;
    ret = decodeInto(ctx.get(), SPNG_FMT_G8, 0, out.pixels);
  } else if (!transparency && !wide) {
    ret = decodeInto(ctx.get(), SPNG_FMT_RGB8, 0, out.pixels);
  } else if (!wide && !ihdr.interlace_method) {
    // Row by row, so no four-byte copy of the whole picture is ever held.
    ret = decodeRows(ctx.get(), out);
  } else if (!wide) {
    ret = decodeInto(ctx.get(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, out.pixels);
    if (ret == 0) {
      premultiply8(out.pixels.data(), count);
      out.pixels.resize(count * 3);
    }
  } else {
    std::vector<std::uint16_t> samples;
    ret = decodeInto(ctx.get(), SPNG_FMT_RGBA16, SPNG_DECODE_TRNS, samples);
    if (ret == 0) {
      out.pixels.resize(count * 3);
      premultiply16(samples.data(), out.pixels.data(), count);
    }
  }
  // The decoder stops once it has the rows; the rest of the file, down to
  // IEND, holds the last IDAT checksum and must be there too.
  if (ret == 0) ret = spng_decode_chunks(ctx.get());
  if (ret != 0) return pngError(ret);
  picture = std::move(out);
  return Error();
}

}  // namespace tessaly
