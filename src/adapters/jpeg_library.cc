// libjpeg error callbacks that return to the failing step, and handle owners.
#include "adapters/jpeg_library.h"

#include <jerror.h>

namespace tessaly {
namespace {

JpegErrorManager& managerOf(j_common_ptr cinfo) {
  return *reinterpret_cast<JpegErrorManager*>(cinfo->err);
}

// Replaces libjpeg's default, which prints and exits the process.
[[noreturn]] void errorExit(j_common_ptr cinfo) {
  JpegErrorManager& errors = managerOf(cinfo);
  (*cinfo->err->format_message)(cinfo, errors.message);
  std::longjmp(errors.jump, 1);
}

void emitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  switch (cinfo->err->msg_code) {
    // libjpeg goes on after these with made-up data (grey blocks, a fake
    // end of image), which would serve a half or garbled picture.
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC: errorExit(cinfo);
    default:
      // Extraneous bytes, odd JFIF versions or progressions and the like
      // leave the picture whole; many cameras write such files.
      cinfo->err->num_warnings++;
  }
}

}  // namespace

jpeg_error_mgr* jpegErrors(JpegErrorManager& errors) {
  jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = errorExit;
  errors.mgr.emit_message = emitMessage;
  errors.message[0] = '\0';
  return &errors.mgr;
}

bool runJpegStep(JpegErrorManager& errors, void (*step)(void* arg), void* arg) {
  if (setjmp(errors.jump) != 0) return false;
  step(arg);
  return true;
}

std::string jpegErrorText(const JpegErrorManager& errors) {
  return std::string("jpeg: ") + errors.message;
}

void JpegDecompressDeleter::operator()(jpeg_decompress_struct* cinfo) const {
  jpeg_destroy_decompress(cinfo);
  delete cinfo;
}

void JpegCompressDeleter::operator()(jpeg_compress_struct* cinfo) const {
  jpeg_destroy_compress(cinfo);
  delete cinfo;
}

}  // namespace tessaly
