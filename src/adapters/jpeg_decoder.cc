// JPEG decoding on libjpeg, scanlines read straight into the picture.
#include "adapters/jpeg_decoder.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "adapters/jpeg_library.h"

namespace tessaly {
namespace {

// Rows asked of libjpeg at a time; it returns fewer when it has fewer ready.
constexpr int kBatchRows = 16;

// What the libjpeg steps work on; holds nothing with a destructor.
struct DecodeJob {
  jpeg_decompress_struct* cinfo;
  const unsigned char* data;
  unsigned long size;
  std::uint8_t* out;   // the picture's pixels
  std::uint8_t* cmyk;  // kBatchRows rows of 4 samples a pixel, for CMYK files
};

void readHeader(void* arg) {
  DecodeJob& job = *static_cast<DecodeJob*>(arg);
  jpeg_decompress_struct* cinfo = job.cinfo;
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, job.data, job.size);
  jpeg_read_header(cinfo, TRUE);
  switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo->out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo->out_color_space = JCS_CMYK;  // libjpeg turns YCCK into CMYK
      break;
    default:
      cinfo->out_color_space = JCS_RGB;  // YCbCr and RGB, and refused below otherwise
  }
  jpeg_calc_output_dimensions(cinfo);
}

// r = c*k/255 and so on, on the inverted samples that CMYK files hold.
void cmykToRgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, cmyk += 4, rgb += 3) {
    unsigned k = cmyk[3];
    rgb[0] = static_cast<std::uint8_t>(cmyk[0] * k / 255);
    rgb[1] = static_cast<std::uint8_t>(cmyk[1] * k / 255);
    rgb[2] = static_cast<std::uint8_t>(cmyk[2] * k / 255);
  }
}

void readPixels(void* arg) {
  DecodeJob& job = *static_cast<DecodeJob*>(arg);
  jpeg_decompress_struct* cinfo = job.cinfo;
  jpeg_start_decompress(cinfo);
  const std::size_t width = cinfo->output_width;
  const std::size_t stride = width * (cinfo->out_color_space == JCS_GRAYSCALE ? 1 : 3);
  const bool cmyk = cinfo->out_color_space == JCS_CMYK;
  JSAMPROW rows[kBatchRows];
  while (cinfo->output_scanline < cinfo->output_height) {
    const JDIMENSION first = cinfo->output_scanline;
    const int count =
        static_cast<int>(std::min<JDIMENSION>(kBatchRows, cinfo->output_height - first));
    for (int i = 0; i < count; ++i) {
      rows[i] = cmyk ? job.cmyk + i * width * 4 : job.out + (first + i) * stride;
    }
    const JDIMENSION got = jpeg_read_scanlines(cinfo, rows, count);
    if (cmyk) cmykToRgb(job.cmyk, job.out + first * stride, got * width);
  }
  jpeg_finish_decompress(cinfo);
}

}  // namespace

Error decodeJpeg(std::string_view data, Picture& picture) {
  picture = Picture{};
  JpegErrorManager errors;
  JpegDecompressPtr cinfo(new jpeg_decompress_struct{});
  cinfo->err = jpegErrors(errors);
  DecodeJob job{cinfo.get(), reinterpret_cast<const unsigned char*>(data.data()),
                static_cast<unsigned long>(data.size()), nullptr, nullptr};
  if (!runJpegStep(errors, readHeader, &job)) return Error::Of(jpegErrorText(errors));

  const J_COLOR_SPACE stored = cinfo->jpeg_color_space;
  if (stored != JCS_GRAYSCALE && stored != JCS_YCbCr && stored != JCS_RGB && stored != JCS_CMYK &&
      stored != JCS_YCCK) {
    return Error::Of("jpeg: unsupported colour space with " +
                     std::to_string(cinfo->num_components) + " components");
  }
  const std::int64_t width = cinfo->output_width, height = cinfo->output_height;
  if (width * height > kMaxPicturePixels) {
    return Error::Of("jpeg: picture of " + std::to_string(width) + "x" + std::to_string(height) +
                     " pixels is too large");
  }
  Picture out;
  out.kind = stored == JCS_GRAYSCALE ? Picture::Kind::kGray8 : Picture::Kind::kRgb8;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.pixels.resize(static_cast<std::size_t>(width * height * (stored == JCS_GRAYSCALE ? 1 : 3)));
  std::vector<std::uint8_t> cmykRows;
  if (cinfo->out_color_space == JCS_CMYK) {
    cmykRows.resize(static_cast<std::size_t>(width) * 4 * kBatchRows);
  }
  job.out = out.pixels.data();
  job.cmyk = cmykRows.data();
  if (!runJpegStep(errors, readPixels, &job)) return Error::Of(jpegErrorText(errors));
  picture = std::move(out);
  return Error();
}

}  // namespace tessaly
