// Serving pictures: each request transcodes its own file within a bounded number of slots.
#include "captcha/pictures.h"

#include "adapters/image_operations.h"
#include "base/error.h"
#include "base/file_io.h"
#include "base/log.h"
#include "captcha/live_records.h"
#include "captcha/perturb.h"
#include "captcha/random.h"

namespace tessaly {
namespace {

class SlotGuard {
 public:
  explicit SlotGuard(std::counting_semaphore<>& slots) : slots_(slots) { slots_.acquire(); }
  ~SlotGuard() { slots_.release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  std::counting_semaphore<>& slots_;
};

}  // namespace

std::string_view imageExtension(std::string_view real) {
  size_t dot = real.rfind('.');
  return dot == std::string_view::npos ? real : real.substr(dot + 1);
}

PictureServer::PictureServer(Collection pictures, std::string imagesFolder, unsigned transcodeSlots,
                             const CaptchaOptions& options)
    : pictures_(std::move(pictures)),
      imagesFolder_(std::move(imagesFolder)),
      slots_(static_cast<std::ptrdiff_t>(transcodeSlots)),
      options_(options) {}

PictureOutcome PictureServer::servePicture(std::string_view name, const ByteSink& sink) {
  ImgFakePath picture;
  if (Error err = findLiveRecord(pictures_, options_, "fake", name, picture)) {
    check(err);
    return PictureOutcome::kNotFound;
  }

  std::string path = imagesFolder_ + "/" + picture.Real;
  stdoutLine(path);

  SlotGuard slot(slots_);
  std::string data;
  if (Error err = readWholeFile(path, data)) {
    check(err);
    return PictureOutcome::kNotFound;
  }
  std::optional<DecodeResult> decoded = dataToImage(data, imageExtension(picture.Real));
  if (!decoded) {
    check(Error::Of("image " + path + ": no decoder for this extension"));
    return PictureOutcome::kNotFound;
  }
  if (decoded->error) {
    stdoutLine(decoded->error.text());
    return PictureOutcome::kNotFound;
  }
  std::string().swap(data);  // the file is no longer needed while the reply streams
  if (options_.perturbPictures) {
    std::mt19937_64 random(static_cast<std::uint64_t>(generateRandInt(0, INT64_MAX)));
    perturbPicture(decoded->picture, random);
  }

  const Picture& pic = decoded->picture;
  if (pic.width >= kMaxJpegSide || pic.height >= kMaxJpegSide) {
    check(Error::Of("image " + path + ": too large to encode"));
    return PictureOutcome::kNotFound;
  }
  // What the encoder says afterwards is of no use: the reply is under way.
  (void)encodeJpeg(pic, sink);
  return PictureOutcome::kServed;
}

}  // namespace tessaly
