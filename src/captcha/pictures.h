// Serving a captcha's picture by its public name: look-up, file read, decode, JPEG encode.
#ifndef TESSALY_CAPTCHA_PICTURES_H_
#define TESSALY_CAPTCHA_PICTURES_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "adapters/transcode.h"
#include "base/settings.h"
#include "captcha/decoded_cache.h"
#include "captcha/file_keys.h"
#include "captcha/options.h"
#include "captcha/picture_cache.h"
#include "metrics/metrics.h"
#include "store/store.h"

namespace tessaly {

enum class PictureOutcome {
  kServed,    // the JPEG bytes are ready to send
  kNotFound,  // there is nothing to send; the cause is logged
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
// requests wait for a slot. A slot is held only while the file is read and
// encoded into memory, never while the bytes are sent. The slots in use
// and the time each is held go to `metrics`.
//
// With a `cache`, a file whose exact content was encoded before under the
// same extension is not decoded again: its earlier encoding is the same
// bytes a fresh one would give. The file is still read on every request.
// `metrics` and `cache` outlive the server.
class PictureServer {
 public:
  // With options.lifetime, a picture of an expired captcha is not found;
  // with options.perturbPictures, each serve is perturbed (perturb.h)
  // between decoding and encoding, and never comes from the cache: the
  // picture is decoded whole (within kMaxWholePicturePixels; the faint
  // change streams larger ones, the strong one refuses them) and kept in
  // `decoded`, when given, for the next serve of the same content. With
  // pictureOptions.maxSide, pictures are scaled to fit it (imageRows),
  // and cached by content and that size; without it, perturbed serves fit
  // pictureOptions.perturbedMaxSide the same way, when above 0 (decoded at
  // that size, so the whole-picture bound applies to the scaled picture).
  // `decoded` outlives the server.
  PictureServer(Collection pictures, std::string imagesFolder, unsigned transcodeSlots,
                Metrics& metrics = noMetrics(), PictureCache* cache = nullptr,
                const CaptchaOptions& options = defaultCaptchaOptions(),
                DecodedCache* decoded = nullptr, const PictureOptions& pictureOptions = {});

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
  // and leaves `jpeg` null. Otherwise sets `jpeg` to the picture encoded as
  // JPEG and returns kServed.
  PictureOutcome servePicture(std::string_view name, PictureBytes& jpeg);

 private:
  // Decodes `data` (the content of `path`, named `real` in the record) and
  // encodes it; null after printing or logging why it cannot be.
  PictureBytes transcode(std::string& data, const std::string& path, const std::string& real);
  // The content key of the file at `path` under `tag`, remembered by the
  // file's identity; nothing after logging why the file cannot be read.
  std::optional<ContentKey> keyOf(const std::string& path, const std::string& tag);
  // A perturbed serve of the file at `path`, from `decoded_` when it holds
  // the file's content under `tag`; null after printing or logging why not.
  PictureBytes servePerturbed(const std::string& path, const std::string& real,
                              const std::string& tag);
  // Every row of `data`, or null after printing or logging why; null with
  // `tooLarge` set for pictures past kMaxWholePicturePixels.
  DecodedPicture decodeWhole(const std::string& data, const std::string& path,
                             const std::string& real, bool& tooLarge);
  // What `encode` writes to the sink it is given, held in memory up to
  // kMaxEncodedPictureBytes; null after printing or logging why not.
  PictureBytes encodeInMemory(const std::string& path,
                              const std::function<TranscodeResult(const ByteSink&)>& encode);

  Collection pictures_;
  std::string imagesFolder_;
  std::counting_semaphore<> slots_;
  Metrics& metrics_;
  PictureCache* cache_;
  FileKeys fileKeys_;
  const CaptchaOptions& options_;
  DecodedCache* decoded_;
  const PictureOptions pictureOptions_;
  // The side perturbed serves fit: maxSide, or without it perturbedMaxSide.
  const int perturbedSide_;
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_PICTURES_H_
