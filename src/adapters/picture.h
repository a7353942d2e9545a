// The in-memory bitmap that the decoders produce and the JPEG encoder consumes.
#ifndef TESSALY_ADAPTERS_PICTURE_H_
#define TESSALY_ADAPTERS_PICTURE_H_

#include <cstdint>
#include <vector>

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

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_PICTURE_H_
