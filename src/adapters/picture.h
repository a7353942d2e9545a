// Pictures as the decoders produce them and the JPEG encoder consumes them: whole, or a few rows at
// a time.
#ifndef TESSALY_ADAPTERS_PICTURE_H_
#define TESSALY_ADAPTERS_PICTURE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaly {

// A decoded picture: `width` x `height` pixels in `pixels`, rows top to
// bottom with no padding; 1 byte a pixel for kGray8, 3 (red, green, blue,
// already premultiplied by alpha) for kRgb8.
struct Picture {
  enum class Kind { kGray8, kRgb8 };
  Kind kind = Kind::kRgb8;
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// The decoders refuse pictures with more pixels than this, before
// allocating anything for them.
inline constexpr std::int64_t kMaxPicturePixels = std::int64_t{1} << 28;

// Files that can only be decoded whole (interlaced PNG, JPEG in several
// scans) are refused above this many pixels (4096x4096), which holds their
// decoding buffer to at most 8 bytes a pixel, 128 MiB.
inline constexpr std::int64_t kMaxWholePicturePixels = std::int64_t{1} << 24;

// A RowSource hands out at most this many rows at a time.
inline constexpr int kMaxRowsPerRead = 16;

// Bytes a pixel of `kind`.
inline constexpr int channelsOf(Picture::Kind kind) {
  return kind == Picture::Kind::kGray8 ? 1 : 3;
}

// A picture read top to bottom a few rows at a time, so that no more than
// those rows need be held: kind and size are known up front, the pixels
// come as nextRows is asked for them, in the layout of Picture::pixels.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual Picture::Kind kind() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Points `rows` at the next `count` rows (1..kMaxRowsPerRead, no more
  // than are left), width x channels bytes each, no padding between them;
  // they stay valid until the next call. After a failure no further rows
  // come; the error says why ("jpeg: ..." or "png: ..." from the decoders).
  virtual Error nextRows(int count, const std::uint8_t*& rows) = 0;
};

// The rows of a whole picture in memory, which must outlive the source.
class PictureRows : public RowSource {
 public:
  explicit PictureRows(const Picture& picture) : picture_(picture) {}
  Picture::Kind kind() const override { return picture_.kind; }
  int width() const override { return picture_.width; }
  int height() const override { return picture_.height; }
  Error nextRows(int count, const std::uint8_t*& rows) override {
    rows = picture_.pixels.data() +
           next_ * static_cast<std::size_t>(picture_.width) * channelsOf(picture_.kind);
    next_ += count;
    return Error();
  }

 private:
  const Picture& picture_;
  std::size_t next_ = 0;
};

// Reads every row of `source` into `picture`; on an error `picture` is left empty.
Error readAllRows(RowSource& source, Picture& picture);

// Opens a `Source` (a RowSource with `Error open(std::string_view)`) over
// `data` into `rows`; `rows` stays empty when it fails.
template <typename Source>
Error openRowSource(std::string_view data, std::unique_ptr<RowSource>& rows) {
  rows.reset();
  auto source = std::make_unique<Source>();
  if (Error err = source->open(data)) return err;
  rows = std::move(source);
  return Error();
}

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_PICTURE_H_
