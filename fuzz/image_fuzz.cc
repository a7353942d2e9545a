// Fuzzes picture decoding by extension (built once for "png", once for "jpg"),
// the JPEG encoding of every picture that decodes, and the decoding of that.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spng.h>

#include "adapters/image_operations.h"
#include "adapters/jpeg_encoder.h"
#include "adapters/jpeg_library.h"
#include "fuzz_check.h"

#ifndef TESSALY_FUZZ_EXTENSION
#error "TESSALY_FUZZ_EXTENSION names the decoder: \"png\" or \"jpg\""
#endif

namespace tessaly::fuzz {
namespace {

// Files claiming more pixels are passed over: their cost is bounded by the
// decoders' pixel limit, and decoding them here would only slow the search.
constexpr std::uint64_t kPixelBudget = std::uint64_t{1} << 16;
// libjpeg writes no side longer than this.
constexpr int kLongestJpegSide = JPEG_MAX_DIMENSION;

// Reads only the PNG header, so the cost stays small whatever size the file claims. Zero stands
// for a header that cannot be read; it is under the budget, so such a file still goes on to the
// real decoder and its error path.
std::uint64_t claimedPngPixels(std::string_view data) {
  struct Free {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
  };
  std::unique_ptr<spng_ctx, Free> ctx(spng_ctx_new(0));
  spng_ihdr ihdr{};
  if (!ctx || spng_set_png_buffer(ctx.get(), data.data(), data.size()) != 0 ||
      spng_get_ihdr(ctx.get(), &ihdr) != 0) {
    return 0;
  }
  // Widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits and slip under the
  // budget.
  return std::uint64_t{ihdr.width} * ihdr.height;
}

// The two arguments of readJpegHeader, bundled because a step receives a single void pointer.
struct HeaderJob {
  jpeg_decompress_struct* cinfo;
  const std::string_view* data;
};

// Runs under runJpegStep, since libjpeg reports a fatal error through the error manager instead of
// a return value. Creating the decompressor belongs inside the step too, because that call can
// already fail.
void readJpegHeader(void* arg) {
  auto& job = *static_cast<HeaderJob*>(arg);
  jpeg_create_decompress(job.cinfo);
  jpeg_mem_src(job.cinfo, reinterpret_cast<const unsigned char*>(job.data->data()),
               static_cast<unsigned long>(job.data->size()));
  // TRUE makes a stream holding only tables an error, so success means the image size is set.
  jpeg_read_header(job.cinfo, TRUE);
}

std::uint64_t claimedJpegPixels(std::string_view data) {
  JpegErrorManager errors;
  // Declared after `errors`, so it is destroyed first, while the manager that its err field refers
  // to still exists. The braces zero the struct, leaving no stray pointers if the step fails
  // early.
  JpegDecompressPtr cinfo(new jpeg_decompress_struct{});
  cinfo->err = jpegErrors(errors);
  HeaderJob job{cinfo.get(), &data};
  if (!runJpegStep(errors, readJpegHeader, &job)) return 0;
  return std::uint64_t{cinfo->image_width} * cinfo->image_height;
}

// Looks at both sides and the pixels, but not at the kind, which may hold any value after a
// failure.
bool isEmpty(const Picture& p) { return p.width == 0 && p.height == 0 && p.pixels.empty(); }

std::size_t channels(const Picture& p) { return p.kind == Picture::Kind::kGray8 ? 1 : 3; }

}  // namespace
}  // namespace tessaly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaly;
  using namespace tessaly::fuzz;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const std::string_view extension = TESSALY_FUZZ_EXTENSION;
  const std::uint64_t claimed =
      extension == "png" ? claimedPngPixels(file) : claimedJpegPixels(file);
  // The budget itself is allowed: 256 by 256 goes on, 257 by 256 is skipped.
  if (claimed > kPixelBudget) return 0;

  std::optional<DecodeResult> decoded = dataToImage(file, extension);
  require(decoded.has_value(), "no decoder for a supported extension");
  const Picture& picture = decoded->picture;
  if (decoded->error) {
    require(isEmpty(picture), "a picture left behind by a failed decoding");
    require(!decoded->error.text().empty(), "a decoding error without a text");
    return 0;
  }
  require(picture.width > 0 && picture.height > 0, "an empty picture decoded without an error");
  // Rows are packed without padding: a 13 by 7 colour picture needs exactly 13 * 7 * 3 = 273
  // bytes.
  require(picture.pixels.size() ==
              static_cast<std::size_t>(picture.width) * picture.height * channels(picture),
          "pixels that do not match the picture's size");

  std::string jpeg;
  const Error encoded = encodeJpeg(picture, [&jpeg](std::string_view bytes) {
    jpeg.append(bytes);
    return true;
  });
  // The pixel budget does not bound a side: a 65536 by 1 PNG passes it, yet is longer than a JPEG
  // can be. The encoder still runs on such a picture, but its result is not judged.
  if (picture.width > kLongestJpegSide || picture.height > kLongestJpegSide) return 0;
  require(!encoded, "a decoded picture that does not encode");

  const std::optional<DecodeResult> redecoded = dataToImage(jpeg, "jpg");
  require(redecoded && !redecoded->error, "an encoded picture that does not decode");
  // JPEG is lossy, so size and kind are compared and pixel values are not.
  const Picture& again = redecoded->picture;
  require(again.width == picture.width && again.height == picture.height,
          "re-decoding changed the size");
  require(again.kind == picture.kind, "re-decoding changed grey to colour or back");
  return 0;
}
