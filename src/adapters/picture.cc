// Collecting a row source into a whole picture.
#include "adapters/picture.h"

#include <algorithm>

namespace tessaly {

Error readAllRows(RowSource& source, Picture& picture) {
  picture = Picture{};
  Picture out;
  out.kind = source.kind();
  out.width = source.width();
  out.height = source.height();
  const std::size_t stride = static_cast<std::size_t>(out.width) * channelsOf(out.kind);
  out.pixels.resize(stride * static_cast<std::size_t>(out.height));
  for (int y = 0; y < out.height;) {
    const int count = std::min(kMaxRowsPerRead, out.height - y);
    const std::uint8_t* rows = nullptr;
    if (Error err = source.nextRows(count, rows)) return err;
    std::copy_n(rows, stride * static_cast<std::size_t>(count), out.pixels.data() + y * stride);
    y += count;
  }
  picture = std::move(out);
  return Error();
}

}  // namespace tessaly
