// Writing test JPEG files with libjpeg's own defaults for each kind.
#include "support/jpeg_fixtures.h"

#include <cstdlib>

#include "adapters/jpeg_library.h"

namespace tessaly {
namespace {

// Compresses raw samples into a JPEG file in memory. writeJpegFixture packs the compressor, the
// fixture and the output buffer into one job, because runJpegStep hands its step a single untyped
// pointer, and write makes the libjpeg calls from it. The result of that step decides between
// copying the bytes out and returning the error text.
struct WriteJob {
  jpeg_compress_struct* cinfo;
  const JpegFixture* fixture;
  unsigned char* buffer;  // malloc'ed by libjpeg's memory destination
  unsigned long size;
};

void write(void* arg) {
  WriteJob& job = *static_cast<WriteJob*>(arg);
  jpeg_compress_struct* cinfo = job.cinfo;
  const JpegFixture& f = *job.fixture;
  // Clears the struct but keeps err, so the caller can set err beforehand.
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, &job.buffer, &job.size);
  cinfo->image_width = static_cast<JDIMENSION>(f.width);
  cinfo->image_height = static_cast<JDIMENSION>(f.height);
  cinfo->in_color_space = f.input;
  cinfo->input_components = f.input == JCS_GRAYSCALE ? 1 : f.input == JCS_CMYK ? 4 : 3;
  jpeg_set_defaults(cinfo);
  // Must follow jpeg_set_defaults, which picks a file colour space itself and would overwrite this
  // one.
  jpeg_set_colorspace(cinfo, f.stored);
  jpeg_set_quality(cinfo, f.quality, TRUE);
  cinfo->arith_code = f.arithmetic ? TRUE : FALSE;
  // The scan script depends on the component count and colour space, so both must be set by now.
  if (f.progressive) jpeg_simple_progression(cinfo);
  jpeg_start_compress(cinfo, TRUE);
  // Bytes per row: 10 CMYK pixels take 40. The samples must hold image_height such rows.
  const std::size_t stride = static_cast<std::size_t>(f.width) * cinfo->input_components;
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(f.samples.data()) + cinfo->next_scanline * stride;
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
}

}  // namespace

Error writeJpegFixture(const JpegFixture& fixture, std::string& out) {
  JpegErrorManager errors;
  JpegCompressPtr cinfo(new jpeg_compress_struct{});
  cinfo->err = jpegErrors(errors);
  WriteJob job{cinfo.get(), &fixture, nullptr, 0};
  const bool written = runJpegStep(errors, write, &job);
  if (written) out.assign(reinterpret_cast<const char*>(job.buffer), job.size);
  std::free(job.buffer);
  return written ? Error() : Error::Of(jpegErrorText(errors));
}

std::string greyJpegFile(int width, int height) {
  JpegFixture f;
  f.width = width;
  f.height = height;
  f.input = JCS_GRAYSCALE;
  f.stored = JCS_GRAYSCALE;
  f.samples.assign(static_cast<std::size_t>(width) * height, 128);
  std::string out;
  // An Error tests true on failure.
  if (writeJpegFixture(f, out)) out.clear();
  return out;
}

}  // namespace tessaly
