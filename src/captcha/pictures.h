// Serving a captcha's picture by its public name: look-up, file read, decode, JPEG encode.
#ifndef TESSALY_CAPTCHA_PICTURES_H_
#define TESSALY_CAPTCHA_PICTURES_H_

#include <cstddef>
#include <semaphore>
#include <string>
#include <string_view>

#include "adapters/jpeg_encoder.h"
#include "metrics/metrics.h"
#include "store/store.h"

namespace tessaly {

enum class PictureOutcome {
  kServed,    // the JPEG went to the sink (as far as the sink took it)
  kNotFound,  // nothing went to the sink; the cause is logged
};

// Picture files larger than this are refused without being read.
inline constexpr std::size_t kMaxPictureFileBytes = std::size_t{64} << 20;
// Encoded pictures larger than this are not served.
inline constexpr std::size_t kMaxEncodedPictureBytes = std::size_t{64} << 20;

// The text after the last "." of `real`, or all of it when it has none.
std::string_view imageExtension(std::string_view real);

// Turns public names into JPEG data. A transcode holds the file, the
// encoded picture and a few rows (a whole bitmap only for interlaced PNG
// and JPEG in several scans, within kMaxWholePicturePixels), so at most
// `transcodeSlots` pictures are read and transcoded at once; further
// requests wait for a slot. The
// slots in use and the time each is held go to `metrics`, which outlives
// the server.
class PictureServer {
 public:
  PictureServer(Collection pictures, std::string imagesFolder, unsigned transcodeSlots,
                Metrics& metrics = noMetrics());

  // Looks the public name `name` up in the pictures' collection. A failed
  // look-up goes through `check` and returns kNotFound at once. Otherwise
  // prints the file's path (the image folder, "/", its place) as a plain
  // line on standard output, reads the file (a regular file of at most
  // kMaxPictureFileBytes, opened without waiting on anything else) and
  // transcodes it to JPEG by its extension ("jpg", "jpeg", "png", byte for
  // byte), row by row, into memory. A decoder's error is printed as a plain
  // line on standard output; every other failure (the file, no decoder, a
  // picture the encoder cannot write, an encoding past
  // kMaxEncodedPictureBytes) goes through `check`; each returns kNotFound
  // with nothing sent. Otherwise hands the JPEG to `sink` and returns
  // kServed, whatever the sink then does with the bytes.
  PictureOutcome servePicture(std::string_view name, const ByteSink& sink);

 private:
  Collection pictures_;
  std::string imagesFolder_;
  std::counting_semaphore<> slots_;
  Metrics& metrics_;
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_PICTURES_H_
