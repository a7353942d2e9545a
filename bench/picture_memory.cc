// What one picture costs the service in memory: makes a picture file of the
// given kind and size, then transcodes it as the picture server does (the
// JPEG kept in memory, in the encoder's pieces) and reports the peak
// resident size above what the process held with the file already read.
// With "counted" the JPEG is only counted, which leaves the decoder's and
// encoder's own memory.
//   tessaly-bench-picture-memory jpeg|png|png-interlaced WIDTH HEIGHT [counted]
// prints "file_bytes=F jpeg_bytes=J peak_kib=P status=S"; built on the
// service's own adapters, as it measures them rather than a floor.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <spng.h>

#include "adapters/jpeg_encoder.h"
#include "adapters/png_encoder.h"
#include "adapters/transcode.h"

namespace {

using tessaly::Error;
using tessaly::Picture;

// A colour gradient with a little texture, made row by row.
class GradientRows : public tessaly::RowSource {
 public:
  GradientRows(int width, int height)
      : width_(width), height_(height), rows_(static_cast<std::size_t>(width) * 3 * 16) {}
  Picture::Kind kind() const override { return Picture::Kind::kRgb8; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  Error nextRows(int count, const std::uint8_t*& rows) override {
    for (int i = 0; i < count; ++i, ++next_) fill(next_, rows_.data() + i * width_ * 3);
    rows = rows_.data();
    return Error();
  }
  void fill(int y, std::uint8_t* row) const {
    for (int x = 0; x < width_; ++x) {
      row[3 * x] = static_cast<std::uint8_t>(x * 255 / width_);
      row[3 * x + 1] = static_cast<std::uint8_t>(y * 255 / height_);
      row[3 * x + 2] = static_cast<std::uint8_t>((x * 7 + y * 13) % 64 + 96);
    }
  }

 private:
  int width_, height_, next_ = 0;
  std::vector<std::uint8_t> rows_;
};

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// A non-interlaced RGB PNG written row by row, so that no bitmap is held.
bool makePng(int width, int height, std::string& out) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_ihdr ihdr{static_cast<std::uint32_t>(width),
                 static_cast<std::uint32_t>(height),
                 8,
                 SPNG_COLOR_TYPE_TRUECOLOR,
                 0,
                 0,
                 SPNG_INTERLACE_NONE};
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0) return false;
  if (spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                        SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0) {
    return false;
  }
  GradientRows rows(width, height);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    rows.fill(y, row.data());
    const int ret = spng_encode_row(ctx.get(), row.data(), row.size());
    if (ret != 0 && ret != SPNG_EOI) return false;
  }
  std::size_t length = 0;
  int err = 0;
  void* file = spng_get_png_buffer(ctx.get(), &length, &err);
  if (file == nullptr) return false;
  out.assign(static_cast<const char*>(file), length);
  std::free(file);
  return true;
}

bool makeInterlacedPng(int width, int height, std::string& out) {
  tessaly::PngImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.interlaced = true;
  image.samples.resize(static_cast<std::size_t>(width) * height * 3);
  GradientRows rows(width, height);
  for (int y = 0; y < height; ++y) rows.fill(y, image.samples.data() + std::size_t(y) * width * 3);
  return !tessaly::encodePng(image, out);
}

long statusKib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "counted")) {
    std::fprintf(stderr, "usage: %s jpeg|png|png-interlaced WIDTH HEIGHT [counted]\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
  std::string file;
  bool made = false;
  if (kind == "jpeg") {
    GradientRows rows(width, height);
    made = !tessaly::encodeJpeg(rows, [&](std::string_view b) {
      file.append(b);
      return true;
    });
  } else if (kind == "png") {
    made = makePng(width, height, file);
  } else if (kind == "png-interlaced") {
    made = makeInterlacedPng(width, height, file);
  }
  if (!made) {
    std::fprintf(stderr, "could not make a %s file of %dx%d\n", kind.c_str(), width, height);
    return 1;
  }
  file.shrink_to_fit();
  const std::string_view extension = kind == "jpeg" ? "jpg" : "png";
  const bool counted = argc == 5;
  std::size_t jpegBytes = 0;
  std::vector<std::string> jpeg;  // in the encoder's pieces, as the picture server keeps them
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM back to the current size
  const long before = statusKib("VmRSS");
  const tessaly::TranscodeResult result =
      tessaly::transcodeToJpeg(file, extension, [&](std::string_view b) {
        jpegBytes += b.size();
        if (!counted) jpeg.emplace_back(b);
        return true;
      });
  const long peak = statusKib("VmHWM") - before;
  std::printf("file_bytes=%zu jpeg_bytes=%zu peak_kib=%ld status=%s\n", file.size(), jpegBytes,
              peak, result.error ? "failed" : "done");
  if (result.error) std::fprintf(stderr, "%s\n", result.error.text().c_str());
  return result.error ? 1 : 0;
}
