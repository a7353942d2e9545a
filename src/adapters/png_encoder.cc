// PNG writing on libspng's encoder, into memory.
#include "adapters/png_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "adapters/spng_context.h"

namespace tessaly {
namespace {

// Encodes an in-memory image as a PNG file through a libspng encoder context. encodePng describes
// the header, palette and transparency, encodes the samples, and copies the finished buffer into
// the caller's string. `ret` keeps the first failing code, later steps are skipped, and pngError
// turns that code into the message.
Error pngError(int code) { return Error::Of(std::string("png: ") + spng_strerror(code)); }

// The encoded file, allocated by libspng with malloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

Error encodePng(const PngImage& image, std::string& out) {
  SpngContextPtr ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return Error::Of("png: out of memory for an encoder");
  // Must be set before encoding, so that libspng collects the output in a buffer of its own.
  int ret = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{
      image.width,
      image.height,
      image.bitDepth,
      image.colorType,
      0,
      0,
      static_cast<std::uint8_t>(image.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE)};
  if (ret == 0) ret = spng_set_ihdr(ctx.get(), &ihdr);
  if (ret == 0 && !image.palette.empty()) {
    spng_plte plte{};
    // A PNG palette holds at most 256 entries, so a palette of 300 is cut to its first 256.
    plte.n_entries = static_cast<std::uint32_t>(std::min<std::size_t>(image.palette.size(), 256));
    std::copy_n(image.palette.begin(), plte.n_entries, plte.entries);
    ret = spng_set_plte(ctx.get(), &plte);
  }
  if (ret == 0 && image.transparency) {
    spng_trns trns = *image.transparency;
    ret = spng_set_trns(ctx.get(), &trns);
  }
  if (ret == 0) {
    // The PNG format flag means the samples are already in the file's own layout; finalizing also
    // writes the closing IEND chunk.
    ret = spng_encode_image(ctx.get(), image.samples.data(), image.samples.size(), SPNG_FMT_PNG,
                            SPNG_ENCODE_FINALIZE);
  }
  if (ret != 0) return pngError(ret);
  std::size_t length = 0;
  // Fetching the buffer passes its ownership to the caller, so it must be freed here. `out`
  // changes only once the buffer is in hand.
  std::unique_ptr<void, FreeDeleter> file(spng_get_png_buffer(ctx.get(), &length, &ret));
  if (!file) return pngError(ret);
  out.assign(static_cast<const char*>(file.get()), length);
  return Error();
}

}  // namespace tessaly
