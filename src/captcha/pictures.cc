// Serving pictures: each request transcodes its own file within a bounded number of slots.
#include "captcha/pictures.h"

#include <vector>

#include "adapters/transcode.h"
#include "base/error.h"
#include "base/file_io.h"
#include "base/log.h"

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
                             Metrics& metrics)
    : pictures_(std::move(pictures)),
      imagesFolder_(std::move(imagesFolder)),
      slots_(static_cast<std::ptrdiff_t>(transcodeSlots)),
      metrics_(metrics) {}

PictureOutcome PictureServer::servePicture(std::string_view name, const ByteSink& sink) {
  ImgFakePath picture;
  if (Error err = findRecord(pictures_, "fake", name, picture)) {
    check(err);
    return PictureOutcome::kNotFound;
  }

  std::string path = imagesFolder_ + "/" + picture.Real;
  stdoutLine(path);

  SlotGuard slot(slots_);
  TranscodeScope timing(metrics_);
  std::string data;
  if (Error err = readRegularFile(path, kMaxPictureFileBytes, data)) {
    check(err);
    return PictureOutcome::kNotFound;
  }
  // Encoded into memory first, so that a file found damaged near its end
  // is still answered as not found rather than as half a picture. Kept in
  // the encoder's pieces: no reallocation ever holds two copies.
  std::vector<std::string> jpeg;
  std::size_t encoded = 0;
  bool tooLarge = false;
  const TranscodeResult result =
      transcodeToJpeg(data, imageExtension(picture.Real), [&](std::string_view bytes) {
        if (encoded + bytes.size() > kMaxEncodedPictureBytes) {
          tooLarge = true;
          return false;
        }
        encoded += bytes.size();
        jpeg.emplace_back(bytes);
        return true;
      });
  switch (result.status) {
    case TranscodeResult::Status::kDone:
      break;
    case TranscodeResult::Status::kNoDecoder:
      check(Error::Of("image " + path + ": no decoder for this extension"));
      return PictureOutcome::kNotFound;
    case TranscodeResult::Status::kUndecodable:
      stdoutLine(result.error.text());
      return PictureOutcome::kNotFound;
    case TranscodeResult::Status::kUnencodable:
      check(Error::Of("image " + path + ": " +
                      (tooLarge ? "encoded picture larger than " +
                                      std::to_string(kMaxEncodedPictureBytes) + " bytes"
                                : result.error.text())));
      return PictureOutcome::kNotFound;
  }
  std::string().swap(data);  // the file is no longer needed while the reply goes out

  // What the sink does with the bytes is of no use here: the reply is under way.
  for (const std::string& piece : jpeg) {
    if (!sink(piece)) break;
  }
  return PictureOutcome::kServed;
}

}  // namespace tessaly
