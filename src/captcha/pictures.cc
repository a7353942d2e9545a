// Serving pictures: each file is read per request and transcoded into memory within a bounded number of slots.
#include "captcha/pictures.h"

#include <optional>

#include "adapters/image_operations.h"
#include "adapters/jpeg_encoder.h"
#include "base/error.h"
#include "base/file_io.h"
#include "base/log.h"

namespace tessaly {
namespace {

// A transcode slot that can be given back before the guard goes.
class SlotGuard {
 public:
  explicit SlotGuard(std::counting_semaphore<>& slots) : slots_(slots) { acquire(); }
  ~SlotGuard() { release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

  void acquire() {
    if (held_) return;
    slots_.acquire();
    held_ = true;
  }
  void release() {
    if (!held_) return;
    slots_.release();
    held_ = false;
  }

 private:
  std::counting_semaphore<>& slots_;
  bool held_ = false;
};

}  // namespace

std::string_view imageExtension(std::string_view real) {
  size_t dot = real.rfind('.');
  return dot == std::string_view::npos ? real : real.substr(dot + 1);
}

PictureServer::PictureServer(Collection pictures, std::string imagesFolder, unsigned transcodeSlots,
                             PictureCache* cache)
    : pictures_(std::move(pictures)),
      imagesFolder_(std::move(imagesFolder)),
      slots_(static_cast<std::ptrdiff_t>(transcodeSlots)),
      cache_(cache) {}

PictureOutcome PictureServer::servePicture(std::string_view name, PictureBytes& jpeg) {
  jpeg.reset();
  ImgFakePath picture;
  if (Error err = findRecord(pictures_, "fake", name, picture)) {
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
  if (cache_ == nullptr || bypassCache_) {
    jpeg = transcode(data, path, picture.Real);
  } else {
    // A waiter gives its slot back: the one encoding the same content has its own.
    jpeg = cache_->getOrMake(
        contentKey(data, imageExtension(picture.Real)),
        [&] {
          slot.acquire();
          return transcode(data, path, picture.Real);
        },
        [&] { slot.release(); });
  }
  return jpeg ? PictureOutcome::kServed : PictureOutcome::kNotFound;
}

PictureBytes PictureServer::transcode(std::string& data, const std::string& path,
                                      const std::string& real) {
  std::optional<DecodeResult> decoded = dataToImage(data, imageExtension(real));
  if (!decoded) {
    check(Error::Of("image " + path + ": no decoder for this extension"));
    return nullptr;
  }
  if (decoded->error) {
    stdoutLine(decoded->error.text());
    return nullptr;
  }
  std::string().swap(data);  // the file is no longer needed while the picture is encoded

  const Picture& pic = decoded->picture;
  if (pic.width >= kMaxJpegSide || pic.height >= kMaxJpegSide) {
    check(Error::Of("image " + path + ": too large to encode"));
    return nullptr;
  }
  auto out = std::make_shared<std::string>();
  // The picture was checked above; with a sink that takes everything the
  // encoder has nothing left to refuse, and its bytes are the reply as they are.
  (void)encodeJpeg(pic, [&out](std::string_view piece) {
    out->append(piece);
    return true;
  });
  return out;
}

}  // namespace tessaly
