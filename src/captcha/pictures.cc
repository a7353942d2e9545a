// Serving pictures: each request transcodes its own file within a bounded number of slots.
#include "captcha/pictures.h"

#include <algorithm>

#include "adapters/transcode.h"
#include "base/error.h"
#include "base/file_io.h"
#include "base/log.h"

namespace tessaly {
namespace {

// The pieces the encoder hands out, kept for the reply's framing.
constexpr std::size_t kJpegPieceBytes = 4096;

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

PictureServer::PictureServer(Collection pictures, std::string imagesFolder, unsigned transcodeSlots)
    : pictures_(std::move(pictures)),
      imagesFolder_(std::move(imagesFolder)),
      slots_(static_cast<std::ptrdiff_t>(transcodeSlots)) {}

PictureOutcome PictureServer::servePicture(std::string_view name, const ByteSink& sink) {
  ImgFakePath picture;
  if (Error err = findRecord(pictures_, "fake", name, picture)) {
    check(err);
    return PictureOutcome::kNotFound;
  }

  std::string path = imagesFolder_ + "/" + picture.Real;
  stdoutLine(path);

  SlotGuard slot(slots_);
  std::string data;
  if (Error err = readRegularFile(path, kMaxPictureFileBytes, data)) {
    check(err);
    return PictureOutcome::kNotFound;
  }
  // Encoded into memory first, so that a file found damaged near its end
  // is still answered as not found rather than as half a picture.
  std::string jpeg;
  bool tooLarge = false;
  const TranscodeResult result =
      transcodeToJpeg(data, imageExtension(picture.Real), [&](std::string_view bytes) {
        if (jpeg.size() + bytes.size() > kMaxEncodedPictureBytes) {
          tooLarge = true;
          return false;
        }
        jpeg.append(bytes);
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
  for (std::size_t at = 0; at < jpeg.size(); at += kJpegPieceBytes) {
    if (!sink(std::string_view(jpeg).substr(at, kJpegPieceBytes))) break;
  }
  return PictureOutcome::kServed;
}

}  // namespace tessaly
