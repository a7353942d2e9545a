// Decoder rows fed to the JPEG encoder, with each failure told apart by where it came from.
#include "adapters/transcode.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "adapters/image_operations.h"

namespace tessaly {
namespace {

// Passes rows on and remembers whether the decoder failed and how far it got.
class WatchedRows : public RowSource {
 public:
  explicit WatchedRows(RowSource& inner) : inner_(inner) {}
  Picture::Kind kind() const override { return inner_.kind(); }
  int width() const override { return inner_.width(); }
  int height() const override { return inner_.height(); }
  Error nextRows(int count, const std::uint8_t*& rows) override {
    Error err = inner_.nextRows(count, rows);
    if (err) {
      failed_ = true;
    } else {
      read_ += count;
    }
    return err;
  }
  bool failed() const { return failed_; }

  // Reads the rows nobody asked for: the decoders check the end of the
  // file only once its last row is read, and a filter that crops the
  // bottom would otherwise serve a truncated file as if it were whole.
  Error readRest() {
    while (read_ < height()) {
      const std::uint8_t* rows = nullptr;
      if (Error err = nextRows(std::min(kMaxRowsPerRead, height() - read_), rows)) return err;
    }
    return Error();
  }

 private:
  RowSource& inner_;
  int read_ = 0;
  bool failed_ = false;
};

}  // namespace

TranscodeResult transcodeToJpeg(std::string_view data, std::string_view extension,
                                const ByteSink& sink, const RowFilter& filter, int maxSide) {
  using Status = TranscodeResult::Status;
  std::unique_ptr<RowSource> rows;
  std::optional<Error> opened = imageRows(data, extension, rows, maxSide);
  if (!opened) return {Status::kNoDecoder, Error()};
  if (*opened) return {Status::kUndecodable, std::move(*opened)};
  WatchedRows watched(*rows);
  std::unique_ptr<RowSource> filtered = filter ? filter(watched) : nullptr;
  Error err = encodeJpeg(filtered ? *filtered : watched, sink);
  if (!err) err = watched.readRest();
  if (!err) return {Status::kDone, Error()};
  return {watched.failed() ? Status::kUndecodable : Status::kUnencodable, std::move(err)};
}

}  // namespace tessaly
