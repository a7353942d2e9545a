// Serving a captcha's picture by its public name: look-up, file read, decode, JPEG encode.
#ifndef TESSALY_CAPTCHA_PICTURES_H_
#define TESSALY_CAPTCHA_PICTURES_H_

#include <semaphore>
#include <string>
#include <string_view>

#include "adapters/jpeg_encoder.h"
#include "captcha/options.h"
#include "store/store.h"

namespace tessaly {

enum class PictureOutcome {
  kServed,    // the JPEG went to the sink (as far as the sink took it)
  kNotFound,  // nothing went to the sink; the cause is logged
};

// The text after the last "." of `real`, or all of it when it has none.
std::string_view imageExtension(std::string_view real);

// Turns public names into JPEG data. Decoded bitmaps are the largest
// allocations of the process, so at most `transcodeSlots` pictures are
// read and transcoded at once; further requests wait for a slot.
class PictureServer {
 public:
  // With options.lifetime, a picture of an expired captcha is not found;
  // with options.perturbPictures, each serve is perturbed (perturb.h)
  // between decoding and encoding.
  PictureServer(Collection pictures, std::string imagesFolder, unsigned transcodeSlots,
                const CaptchaOptions& options = defaultCaptchaOptions());

  // Looks the public name `name` up in the pictures' collection. A failed
  // look-up goes through `check` and returns kNotFound at once. Otherwise
  // prints the file's path (the image folder, "/", its place) as a plain
  // line on standard output, reads the file and decodes it by its
  // extension ("jpg", "jpeg", "png", byte for byte); a decoder's error is
  // printed as a plain line on standard output, every other failure goes
  // through `check`, and each returns kNotFound with nothing sent.
  // Otherwise encodes the picture as JPEG into `sink` and returns kServed,
  // whatever the sink then does with the bytes.
  PictureOutcome servePicture(std::string_view name, const ByteSink& sink);

 private:
  Collection pictures_;
  std::string imagesFolder_;
  std::counting_semaphore<> slots_;
  const CaptchaOptions& options_;
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_PICTURES_H_
