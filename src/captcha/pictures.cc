// Serving pictures: each file is read per request and transcoded into memory within a bounded
// number of slots.
#include "captcha/pictures.h"

#include <optional>

#include "adapters/image_operations.h"
#include "adapters/transcode.h"
#include "base/error.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/random.h"
#include "captcha/live_records.h"
#include "captcha/perturb.h"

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
                             Metrics& metrics, PictureCache* cache, const CaptchaOptions& options,
                             DecodedCache* decoded, const PictureOptions& pictureOptions)
    : pictures_(std::move(pictures)),
      imagesFolder_(std::move(imagesFolder)),
      slots_(static_cast<std::ptrdiff_t>(transcodeSlots)),
      metrics_(metrics),
      cache_(cache),
      options_(options),
      decoded_(decoded),
      pictureOptions_(pictureOptions),
      perturbedSide_(pictureOptions.maxSide > 0 ? pictureOptions.maxSide
                                                : pictureOptions.perturbedMaxSide) {}

PictureOutcome PictureServer::servePicture(std::string_view name, PictureBytes& jpeg) {
  jpeg.reset();
  ImgFakePath picture;
  if (Error err = findLiveRecord(pictures_, options_, "fake", name, picture)) {
    check(err);
    return PictureOutcome::kNotFound;
  }

  std::string path = imagesFolder_ + "/" + picture.Real;
  stdoutLine(path);
  const std::string_view extension = imageExtension(picture.Real);
  // What the content is hashed under: the decoder, and the size it is
  // scaled to, change what the same bytes give.
  const int side = options_.perturbPictures ? perturbedSide_ : pictureOptions_.maxSide;
  std::string tag(extension);
  if (side > 0) tag += "/" + std::to_string(side);
  if (options_.perturbPictures) {
    jpeg = servePerturbed(path, picture.Real, tag);
    return jpeg ? PictureOutcome::kServed : PictureOutcome::kNotFound;
  }
  const bool cached = cache_ != nullptr;
  if (cached) {
    const std::optional<ContentKey> key = keyOf(path, tag);
    if (!key) return PictureOutcome::kNotFound;
    jpeg = cache_->find(*key);
    if (jpeg) return PictureOutcome::kServed;
  }

  SlotGuard slot(slots_);
  TranscodeScope timing(metrics_);
  std::string data;
  if (Error err = readRegularFile(path, kMaxPictureFileBytes, data)) {
    check(err);
    return PictureOutcome::kNotFound;
  }
  if (!cached) {
    jpeg = transcode(data, path, picture.Real);
  } else {
    // Keyed by the bytes read now, which are the ones transcoded, even if
    // the file changed since they were hashed above. A waiter gives its
    // slot back: the one encoding the same content has its own.
    jpeg = cache_->getOrMake(
        contentKey(data, tag),
        [&] {
          slot.acquire();
          return transcode(data, path, picture.Real);
        },
        [&] { slot.release(); });
  }
  return jpeg ? PictureOutcome::kServed : PictureOutcome::kNotFound;
}

std::optional<ContentKey> PictureServer::keyOf(const std::string& path, const std::string& tag) {
  // A file unchanged since it was last hashed costs one stat. Otherwise it
  // is hashed a piece at a time, without a slot: a hit costs one small
  // buffer whatever the file's size and never waits for a transcode.
  const std::optional<FileIdentity> identity = regularFileIdentity(path);
  std::optional<ContentKey> key;
  if (identity) key = fileKeys_.find(path, *identity);
  if (key) return key;
  ContentHasher hasher(tag);
  if (Error err = readRegularFileInPieces(path, kMaxPictureFileBytes,
                                          [&](std::string_view piece) { hasher.update(piece); })) {
    check(err);
    return std::nullopt;
  }
  key = hasher.key();
  // The identity was taken before the read: should the file have changed
  // in between, its new identity never matches this entry.
  if (identity) fileKeys_.remember(path, *identity, *key);
  return key;
}

PictureBytes PictureServer::servePerturbed(const std::string& path, const std::string& real,
                                           const std::string& tag) {
  DecodedPicture decoded;
  if (decoded_ != nullptr) {
    // As for encoded pictures: a hit takes a slot only for the encoding.
    const std::optional<ContentKey> key = keyOf(path, tag);
    if (!key) return nullptr;
    decoded = decoded_->find(*key);
  }
  SlotGuard slot(slots_);
  TranscodeScope timing(metrics_);
  if (!decoded) {
    std::string data;
    if (Error err = readRegularFile(path, kMaxPictureFileBytes, data)) {
      check(err);
      return nullptr;
    }
    bool tooLarge = false;
    decoded = decodeWhole(data, path, real, tooLarge);
    if (tooLarge) {
      // The faint change needs no whole picture: such files are perturbed
      // row by row as they are decoded, as without the cache.
      if (!options_.strongPerturbation) return transcode(data, path, real);
      check(Error::Of("image " + path + ": picture too large to perturb (more than " +
                      std::to_string(kMaxWholePicturePixels) + " pixels)"));
      return nullptr;
    }
    if (!decoded) return nullptr;
    if (decoded_ != nullptr) decoded_->keep(contentKey(data, tag), decoded);
  }
  std::mt19937_64 random(static_cast<std::uint64_t>(generateRandInt(0, INT64_MAX)));
  PictureRows whole(*decoded);
  std::unique_ptr<RowSource> rows = options_.strongPerturbation
                                        ? strongPerturbRows(*decoded, random, perturbedSide_)
                                        : perturbRows(whole, random);
  return encodeInMemory(path, [&](const ByteSink& sink) {
    Error err = encodeJpeg(*rows, sink);
    return TranscodeResult{
        err ? TranscodeResult::Status::kUnencodable : TranscodeResult::Status::kDone,
        std::move(err)};
  });
}

DecodedPicture PictureServer::decodeWhole(const std::string& data, const std::string& path,
                                          const std::string& real, bool& tooLarge) {
  tooLarge = false;
  std::unique_ptr<RowSource> rows;
  std::optional<Error> opened = imageRows(data, imageExtension(real), rows, perturbedSide_);
  if (!opened) {
    check(Error::Of("image " + path + ": no decoder for this extension"));
    return nullptr;
  }
  if (*opened) {
    stdoutLine(opened->text());
    return nullptr;
  }
  if (std::int64_t{rows->width()} * rows->height() > kMaxWholePicturePixels) {
    tooLarge = true;
    return nullptr;
  }
  auto picture = std::make_shared<Picture>();
  // Every row, so the end of the file is checked as on a plain serve.
  if (Error err = readAllRows(*rows, *picture)) {
    stdoutLine(err.text());
    return nullptr;
  }
  return picture;
}

PictureBytes PictureServer::transcode(std::string& data, const std::string& path,
                                      const std::string& real) {
  RowFilter perturb;
  std::mt19937_64 random;
  if (options_.perturbPictures) {
    random.seed(static_cast<std::uint64_t>(generateRandInt(0, INT64_MAX)));
    perturb = [&random](RowSource& decoded) { return perturbRows(decoded, random); };
  }
  return encodeInMemory(path, [&](const ByteSink& sink) {
    return transcodeToJpeg(data, imageExtension(real), sink, perturb,
                           options_.perturbPictures ? perturbedSide_ : pictureOptions_.maxSide);
  });
}

PictureBytes PictureServer::encodeInMemory(
    const std::string& path, const std::function<TranscodeResult(const ByteSink&)>& encode) {
  // Encoded into memory first, so that a file found damaged near its end
  // is still answered as not found rather than as half a picture.
  auto out = std::make_shared<std::string>();
  bool tooLarge = false;
  const TranscodeResult result = encode([&](std::string_view bytes) {
    if (out->size() + bytes.size() > kMaxEncodedPictureBytes) {
      tooLarge = true;
      return false;
    }
    out->append(bytes);
    return true;
  });
  switch (result.status) {
    case TranscodeResult::Status::kDone: return out;
    case TranscodeResult::Status::kNoDecoder:
      check(Error::Of("image " + path + ": no decoder for this extension"));
      return nullptr;
    case TranscodeResult::Status::kUndecodable: stdoutLine(result.error.text()); return nullptr;
    case TranscodeResult::Status::kUnencodable:
      check(Error::Of("image " + path + ": " +
                      (tooLarge ? "encoded picture larger than " +
                                      std::to_string(kMaxEncodedPictureBytes) + " bytes"
                                : result.error.text())));
      return nullptr;
  }
  return nullptr;
}

}  // namespace tessaly
