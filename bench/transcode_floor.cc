// The image floor: read one file, decode it and encode it again as JPEG
// straight on libspng and libjpeg, timed over many runs.
//   tessaly-floor-transcode FILE RUNS [OUT_JPEG]
// prints "median_ms=M bytes=B width=W height=H"; OUT_JPEG receives the
// output of the last run.
#include <fcntl.h>
// jpeglib.h uses FILE without declaring it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>
#include <spng.h>

#include "base/error.h"
#include "stats.h"

namespace {

using tessaly::Error;
using tessaly::bench::Clock;

// Measures a whole image transcode: a file is read, decoded to packed RGB and encoded as JPEG. The
// file name's ending picks the PNG or the JPEG decoder, and both fill the same Bitmap, which the
// encoder then reads. libjpeg work is split into step functions started through runTrapped, so a
// failure inside the library comes back as false and then as an Error. The encoder's output goes
// through a small fixed buffer that is counted and, on request, copied to a string. main repeats
// the transcode, samples each run and reports the median.
constexpr std::size_t kOutBufferSize = 4096;
constexpr int kQuality = 75;

struct SpngDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngPtr = std::unique_ptr<spng_ctx, SpngDeleter>;

// Three bytes a pixel, rows top to bottom; left uninitialised until decoded.
struct Bitmap {
  int width = 0;
  int height = 0;
  // Rows follow each other without padding, width * 3 bytes each. After a PNG with alpha the
  // allocation is larger, four bytes a pixel, and only its first three quarters hold the picture.
  std::unique_ptr<unsigned char[]> rgb;
};

// Takes the size from fstat and reads exactly that many bytes. An empty file succeeds with an
// empty string, and the decoder is left to reject it.
Error readFile(const std::string& path, std::string& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Of("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    close(fd);
    return Error::Of("stat " + path + ": " + std::strerror(err));
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = read(fd, out.data() + done, out.size() - done);
    // read may deliver less than asked, hence the loop. End of file or an error leaves `done`
    // short, which the size check below turns into an Error.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  if (done != out.size()) return Error::Of("read " + path + ": short read");
  return Error();
}

// libspng reads from `data` without copying it, so the caller's bytes must outlive the context
// made here.
Error decodePng(std::string_view data, Bitmap& bitmap) {
  SpngPtr ctx(spng_ctx_new(0));
  if (!ctx) return Error::Of("png: out of memory");
  spng_set_png_buffer(ctx.get(), data.data(), data.size());
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr))
    return Error::Of(std::string("png: ") + spng_strerror(rc));
  spng_trns trns{};
  // Transparency comes from an alpha channel or from a tRNS chunk, whose presence spng_get_trns
  // reports with 0. Images without either are decoded straight to three bytes a pixel and skip the
  // packing below.
  const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                     ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                     spng_get_trns(ctx.get(), &trns) == 0;
  const int format = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), format, &size)) {
    return Error::Of(std::string("png: ") + spng_strerror(rc));
  }
  auto pixels = std::make_unique_for_overwrite<unsigned char[]>(size);
  if (int rc =
          spng_decode_image(ctx.get(), pixels.get(), size, format, alpha ? SPNG_DECODE_TRNS : 0)) {
    return Error::Of(std::string("png: ") + spng_strerror(rc));
  }
  bitmap.width = static_cast<int>(ihdr.width);
  bitmap.height = static_cast<int>(ihdr.height);
  if (alpha) {
    // Premultiplied by alpha and packed to three bytes in place: the write
    // position never passes the read position.
    const std::size_t count = size / 4;
    unsigned char* p = pixels.get();
    for (std::size_t i = 0; i < count; ++i) {
      // The added 127 rounds to nearest: a colour of 200 at alpha 128 gives (25600 + 127) / 255 =
      // 100. Alpha 255 keeps the colour and alpha 0 gives black, so the result looks as if laid
      // over black.
      const unsigned a = p[4 * i + 3];
      for (int c = 0; c < 3; ++c)
        p[3 * i + c] = static_cast<unsigned char>((p[4 * i + c] * a + 127) / 255);
    }
  }
  bitmap.rgb = std::move(pixels);
  return Error();
}

// libjpeg reports failures by longjmp out of the library to runTrapped.
struct JpegTrap {
  jpeg_error_mgr mgr;  // first: libjpeg's pointer to it is one to the whole
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void trapExit(j_common_ptr cinfo) {
  // `err` points at `mgr`, the first member, so the cast recovers the whole trap. The message is
  // formatted before the jump, while the library's error details are at hand.
  auto* trap = reinterpret_cast<JpegTrap*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, trap->message);
  // libjpeg requires that error_exit does not return to it. The jump target is valid only while
  // the runTrapped call that set it is still running.
  std::longjmp(trap->jump, 1);
}

// Runs one libjpeg step; false when libjpeg failed inside it. Neither this
// frame nor the step's holds an object with a destructor.
bool runTrapped(JpegTrap& trap, void (*step)(void*), void* arg) {
  // Returns 0 when it sets the target and 1 when trapExit jumps back. Keeping setjmp in this small
  // frame means the callers' local variables are not affected by the jump.
  if (setjmp(trap.jump) != 0) return false;
  step(arg);
  return true;
}

struct DecodeJob {
  jpeg_decompress_struct* cinfo;
  const std::string_view* data;
  unsigned char* rgb;
};

// Ends once the output size is known, so that decodeJpeg can allocate the pixels outside the
// trapped step.
void startDecode(void* arg) {
  auto& job = *static_cast<DecodeJob*>(arg);
  jpeg_mem_src(job.cinfo, reinterpret_cast<const unsigned char*>(job.data->data()),
               static_cast<unsigned long>(job.data->size()));
  jpeg_read_header(job.cinfo, TRUE);
  // Set after the header, which resets the choice to a default, and before decompression starts,
  // which fixes it. The RGB output is what makes three bytes a pixel right for the buffer.
  job.cinfo->out_color_space = JCS_RGB;
  jpeg_start_decompress(job.cinfo);
}

void readScanlines(void* arg) {
  auto& job = *static_cast<DecodeJob*>(arg);
  jpeg_decompress_struct* cinfo = job.cinfo;
  const std::size_t stride = static_cast<std::size_t>(cinfo->output_width) * 3;
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = job.rgb + cinfo->output_scanline * stride;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
}

Error decodeJpeg(std::string_view data, Bitmap& bitmap) {
  JpegTrap trap{};
  jpeg_decompress_struct cinfo{};
  cinfo.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = trapExit;
  jpeg_create_decompress(&cinfo);
  DecodeJob job{&cinfo, &data, nullptr};
  bool ok = runTrapped(trap, startDecode, &job);
  if (ok) {
    bitmap.width = static_cast<int>(cinfo.output_width);
    bitmap.height = static_cast<int>(cinfo.output_height);
    bitmap.rgb = std::make_unique_for_overwrite<unsigned char[]>(
        static_cast<std::size_t>(bitmap.width) * bitmap.height * 3);
    job.rgb = bitmap.rgb.get();
    ok = runTrapped(trap, readScanlines, &job);
  }
  // Runs after success and failure alike, since the jump lands in runTrapped and control continues
  // here. On failure `bitmap` may be partly filled, and transcode does not encode it.
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return Error::Of(std::string("jpeg: ") + trap.message);
  return Error();
}

// Counts the bytes and keeps them only when asked to.
struct CountingDestination {
  jpeg_destination_mgr pub;  // first: libjpeg's pointer to it is one to the whole
  std::size_t bytes;
  std::string* keep;
  JOCTET buffer[kOutBufferSize];
};

// Takes `length` bytes from the start of the buffer and then offers the whole buffer to libjpeg
// again.
void flushBuffer(CountingDestination& dest, std::size_t length) {
  dest.bytes += length;
  if (dest.keep != nullptr) dest.keep->append(reinterpret_cast<const char*>(dest.buffer), length);
  dest.pub.next_output_byte = dest.buffer;
  dest.pub.free_in_buffer = kOutBufferSize;
}

void initDestination(j_compress_ptr cinfo) {
  auto& dest = *reinterpret_cast<CountingDestination*>(cinfo->dest);
  dest.pub.next_output_byte = dest.buffer;
  dest.pub.free_in_buffer = kOutBufferSize;
}

boolean emptyOutputBuffer(j_compress_ptr cinfo) {
  // libjpeg calls this when the buffer is full, and the whole of it counts whatever free_in_buffer
  // says at that moment. Returning TRUE tells the library the data was taken; FALSE would suspend
  // the compression.
  flushBuffer(*reinterpret_cast<CountingDestination*>(cinfo->dest), kOutBufferSize);
  return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
  auto& dest = *reinterpret_cast<CountingDestination*>(cinfo->dest);
  // Only the used part remains: for 10000 bytes, two full flushes take 8192, and 2288 free bytes
  // leave 1808 to write.
  flushBuffer(dest, kOutBufferSize - dest.pub.free_in_buffer);
}

struct EncodeJob {
  jpeg_compress_struct* cinfo;
  const Bitmap* bitmap;
};

// Baseline, quality 75 with the standard's example tables, standard Huffman
// tables, 4:2:0 (libjpeg's default for YCbCr), no JFIF segment.
void encode(void* arg) {
  auto& job = *static_cast<EncodeJob*>(arg);
  jpeg_compress_struct* cinfo = job.cinfo;
  cinfo->image_width = static_cast<JDIMENSION>(job.bitmap->width);
  cinfo->image_height = static_cast<JDIMENSION>(job.bitmap->height);
  cinfo->input_components = 3;
  // jpeg_set_defaults derives the JPEG's own colour space from this, so it must be set first.
  // Quality and the JFIF flag come after, because the defaults would overwrite them.
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, kQuality, TRUE);
  cinfo->write_JFIF_header = FALSE;
  jpeg_start_compress(cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(job.bitmap->width) * 3;
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = job.bitmap->rgb.get() + cinfo->next_scanline * stride;
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
}

// `bytes` is set only on success. `keep` may be null; otherwise output is appended to it, so it
// should start empty.
Error encodeJpeg(const Bitmap& bitmap, std::size_t& bytes, std::string* keep) {
  JpegTrap trap{};
  jpeg_compress_struct cinfo{};
  cinfo.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = trapExit;
  jpeg_create_compress(&cinfo);
  CountingDestination dest{};
  dest.keep = keep;
  dest.pub.init_destination = initDestination;
  dest.pub.empty_output_buffer = emptyOutputBuffer;
  dest.pub.term_destination = termDestination;
  cinfo.dest = &dest.pub;
  EncodeJob job{&cinfo, &bitmap};
  const bool ok = runTrapped(trap, encode, &job);
  jpeg_destroy_compress(&cinfo);
  if (!ok) return Error::Of(std::string("jpeg: ") + trap.message);
  bytes = dest.bytes;
  return Error();
}

bool endsWith(std::string_view text, std::string_view tail) {
  // The length check comes first, as the subtraction would wrap round for a text shorter than the
  // tail. Letter case matters.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// One whole transcode, as the image endpoint does it for one request.
Error transcode(const std::string& path, Bitmap& bitmap, std::size_t& bytes, std::string* keep) {
  // Read anew on each call, so file access is part of the measured time.
  std::string data;
  if (Error err = readFile(path, data)) return err;
  Error err = endsWith(path, ".png") ? decodePng(data, bitmap) : decodeJpeg(data, bitmap);
  if (err) return err;
  return encodeJpeg(bitmap, bytes, keep);
}

}  // namespace

int main(int argc, char** argv) {
  const long runs = argc >= 3 ? tessaly::bench::countArg(argv[2]) : 0;
  if ((argc != 3 && argc != 4) || runs == 0) {
    std::fprintf(stderr, "usage: %s FILE RUNS [OUT_JPEG]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  Bitmap bitmap;
  std::size_t bytes = 0;
  // One untimed run warms the page cache and the allocator.
  if (Error err = transcode(path, bitmap, bytes, nullptr)) {
    std::fprintf(stderr, "transcode %s: %s\n", path.c_str(), err.text().c_str());
    return 1;
  }
  std::vector<double> samples;
  std::string output;
  for (long i = 0; i < runs; ++i) {
    // Only the last run keeps its output, so at most one sample carries the cost of the copying.
    std::string* keep = (argc == 4 && i + 1 == runs) ? &output : nullptr;
    const auto start = Clock::now();
    Error err = transcode(path, bitmap, bytes, keep);
    samples.push_back(tessaly::bench::millisSince(start));
    if (err) {
      std::fprintf(stderr, "transcode %s: %s\n", path.c_str(), err.text().c_str());
      return 1;
    }
  }
  if (argc == 4) {
    std::FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr || std::fwrite(output.data(), 1, output.size(), out) != output.size()) {
      std::fprintf(stderr, "write %s: %s\n", argv[3], std::strerror(errno));
      return 1;
    }
    std::fclose(out);
  }
  std::printf("median_ms=%.4f bytes=%zu width=%d height=%d\n", tessaly::bench::median(samples),
              bytes, bitmap.width, bitmap.height);
  return 0;
}
