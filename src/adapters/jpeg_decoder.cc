// JPEG decoding on libjpeg, a batch of scanlines at a time.
#include "adapters/jpeg_decoder.h"

#include <jerror.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "adapters/jpeg_library.h"
#include "adapters/resample.h"

namespace tessaly {
namespace {

// libjpeg's own working memory for one file; only files in several scans
// come near it (their coefficients: 2 bytes a sample), and those are
// refused by pixel count first. Past it libjpeg fails instead of allocating.
constexpr long kLibraryMemory = 160L << 20;

// What the libjpeg steps work on; holds nothing with a destructor.
struct DecodeJob {
  jpeg_decompress_struct* cinfo;
  const unsigned char* data;
  unsigned long size;
  int maxSide;  // 0: full size
  JSAMPROW* rows;
  int count;
};

void readHeader(void* arg) {
  DecodeJob& job = *static_cast<DecodeJob*>(arg);
  jpeg_decompress_struct* cinfo = job.cinfo;
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = kLibraryMemory;
  jpeg_mem_src(cinfo, job.data, job.size);
  jpeg_read_header(cinfo, TRUE);
  switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE: cinfo->out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo->out_color_space = JCS_CMYK;  // libjpeg turns YCCK into CMYK
      break;
    default: cinfo->out_color_space = JCS_RGB;  // YCbCr and RGB, and refused below otherwise
  }
  if (job.maxSide > 0) {
    const PictureSize fitted = fitWithin(static_cast<int>(cinfo->image_width),
                                         static_cast<int>(cinfo->image_height), job.maxSide);
    // Sides at scale M/8 are rounded up: ceil(side * M / 8).
    const auto scaled = [](JDIMENSION side, unsigned m) { return (side * m + 7) / 8; };
    unsigned m = 1;
    while (m < 8 && (scaled(cinfo->image_width, m) < static_cast<JDIMENSION>(fitted.width) ||
                     scaled(cinfo->image_height, m) < static_cast<JDIMENSION>(fitted.height))) {
      ++m;
    }
    cinfo->scale_num = m;
    cinfo->scale_denom = 8;
  }
  jpeg_calc_output_dimensions(cinfo);
}

void startDecompress(void* arg) { jpeg_start_decompress(static_cast<DecodeJob*>(arg)->cinfo); }

// Reads `count` scanlines; libjpeg may hand out fewer per call.
void readScanlines(void* arg) {
  DecodeJob& job = *static_cast<DecodeJob*>(arg);
  int got = 0;
  while (got < job.count) {
    const JDIMENSION n =
        jpeg_read_scanlines(job.cinfo, job.rows + got, static_cast<JDIMENSION>(job.count - got));
    if (n == 0) ERREXIT(job.cinfo, JERR_INPUT_EMPTY);  // a memory source never suspends
    got += static_cast<int>(n);
  }
}

void finishDecompress(void* arg) { jpeg_finish_decompress(static_cast<DecodeJob*>(arg)->cinfo); }

// r = c*k/255 and so on, on the inverted samples that CMYK files hold.
void cmykToRgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, cmyk += 4, rgb += 3) {
    unsigned k = cmyk[3];
    rgb[0] = static_cast<std::uint8_t>(cmyk[0] * k / 255);
    rgb[1] = static_cast<std::uint8_t>(cmyk[1] * k / 255);
    rgb[2] = static_cast<std::uint8_t>(cmyk[2] * k / 255);
  }
}

class JpegRows : public RowSource {
 public:
  // Stays where it was made: libjpeg holds pointers into it.
  JpegRows() : cinfo_(new jpeg_decompress_struct{}) { cinfo_->err = jpegErrors(errors_); }
  JpegRows(const JpegRows&) = delete;
  JpegRows& operator=(const JpegRows&) = delete;

  Error open(std::string_view data, int maxSide);

  Picture::Kind kind() const override { return kind_; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  Error nextRows(int count, const std::uint8_t*& rows) override;

 private:
  Error failed() {
    failed_ = true;
    return Error::Of(jpegErrorText(errors_));
  }

  JpegErrorManager errors_;
  JpegDecompressPtr cinfo_;
  Picture::Kind kind_ = Picture::Kind::kRgb8;
  int width_ = 0, height_ = 0, next_ = 0;
  bool cmyk_ = false, failed_ = false;
  std::vector<std::uint8_t> batch_;  // kMaxRowsPerRead rows as handed out
  std::vector<std::uint8_t> raw_;    // the same rows as libjpeg writes them, for CMYK files
};

Error JpegRows::open(std::string_view data, int maxSide) {
  DecodeJob job{cinfo_.get(),
                reinterpret_cast<const unsigned char*>(data.data()),
                static_cast<unsigned long>(data.size()),
                maxSide,
                nullptr,
                0};
  if (!runJpegStep(errors_, readHeader, &job)) return failed();

  jpeg_decompress_struct* cinfo = cinfo_.get();
  const J_COLOR_SPACE stored = cinfo->jpeg_color_space;
  if (stored != JCS_GRAYSCALE && stored != JCS_YCbCr && stored != JCS_RGB && stored != JCS_CMYK &&
      stored != JCS_YCCK) {
    return Error::Of("jpeg: unsupported colour space with " +
                     std::to_string(cinfo->num_components) + " components");
  }
  const std::int64_t width = cinfo->output_width, height = cinfo->output_height;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width * height > kMaxPicturePixels) {
    return Error::Of("jpeg: picture of " + size + " pixels is too large");
  }
  if (jpeg_has_multiple_scans(cinfo) && width * height > kMaxWholePicturePixels) {
    return Error::Of("jpeg: picture of " + size +
                     " pixels in several scans is too large to decode whole");
  }
  if (!runJpegStep(errors_, startDecompress, &job)) return failed();
  kind_ = stored == JCS_GRAYSCALE ? Picture::Kind::kGray8 : Picture::Kind::kRgb8;
  width_ = static_cast<int>(width);
  height_ = static_cast<int>(height);
  cmyk_ = cinfo->out_color_space == JCS_CMYK;
  const std::size_t stride = static_cast<std::size_t>(width_) * channelsOf(kind_);
  batch_.resize(stride * kMaxRowsPerRead);
  if (cmyk_) raw_.resize(static_cast<std::size_t>(width_) * 4 * kMaxRowsPerRead);
  return Error();
}

Error JpegRows::nextRows(int count, const std::uint8_t*& rows) {
  if (failed_) return Error::Of("jpeg: no rows after an error");
  count = std::clamp(count, 0, std::min(kMaxRowsPerRead, height_ - next_));
  const std::size_t stride = cmyk_ ? static_cast<std::size_t>(width_) * 4
                                   : static_cast<std::size_t>(width_) * channelsOf(kind_);
  std::uint8_t* target = cmyk_ ? raw_.data() : batch_.data();
  JSAMPROW pointers[kMaxRowsPerRead];
  for (int i = 0; i < count; ++i) pointers[i] = target + i * stride;
  DecodeJob job{cinfo_.get(), nullptr, 0, 0, pointers, count};
  if (!runJpegStep(errors_, readScanlines, &job)) return failed();
  if (cmyk_) cmykToRgb(raw_.data(), batch_.data(), static_cast<std::size_t>(count) * width_);
  next_ += count;
  // The rest of the file, down to EOI, must be there and sound too.
  if (next_ == height_ && !runJpegStep(errors_, finishDecompress, &job)) return failed();
  rows = batch_.data();
  return Error();
}

}  // namespace

Error openJpegRows(std::string_view data, std::unique_ptr<RowSource>& rows, int maxSide) {
  rows.reset();
  auto source = std::make_unique<JpegRows>();
  if (Error err = source->open(data, maxSide)) return err;
  rows = std::move(source);
  return Error();
}

}  // namespace tessaly
