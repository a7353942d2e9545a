// libjpeg plumbing shared by the JPEG codecs: owned handles, and fatal errors
// that come back to the caller instead of ending the process.
#ifndef TESSALY_ADAPTERS_JPEG_LIBRARY_H_
#define TESSALY_ADAPTERS_JPEG_LIBRARY_H_

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include <jpeglib.h>

namespace tessaly {

// The error manager of one libjpeg object. `mgr` comes first so that the
// pointer libjpeg hands to its callbacks is one to the whole record.
struct JpegErrorManager {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Sets up `errors` and returns the value for the libjpeg object's `err`, to
// be stored before the object is created. Fatal errors, and the warnings
// that mean picture data is missing or garbled (a truncated file, a damaged
// entropy-coded segment), end the running step with the library's message in
// `errors.message`; other warnings and trace messages are dropped.
jpeg_error_mgr* jpegErrors(JpegErrorManager& errors);

// Runs `step(arg)` and returns true, or false when libjpeg reported a fatal
// error during it. While `step` calls into libjpeg, it and everything it
// calls must hold no object with a destructor: an error leaves them by
// longjmp. The object stays valid for destruction after a failed step.
bool runJpegStep(JpegErrorManager& errors, void (*step)(void* arg), void* arg);

// "jpeg: " and the message of the error that ended the last failed step.
std::string jpegErrorText(const JpegErrorManager& errors);

// Owned libjpeg objects, made as `new jpeg_..._struct{}` (zeroed, so that
// they may be destroyed even when jpeg_create_... failed) and destroyed with
// jpeg_destroy_....
struct JpegDecompressDeleter {
  void operator()(jpeg_decompress_struct* cinfo) const;
};
using JpegDecompressPtr = std::unique_ptr<jpeg_decompress_struct, JpegDecompressDeleter>;

struct JpegCompressDeleter {
  void operator()(jpeg_compress_struct* cinfo) const;
};
using JpegCompressPtr = std::unique_ptr<jpeg_compress_struct, JpegCompressDeleter>;

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_JPEG_LIBRARY_H_
