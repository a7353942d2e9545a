// Collecting a row source into a whole picture.
#include "adapters/picture.h"

namespace tessaly {

Error readAllRows(RowSource& source, Picture& picture) {
  picture = Picture{};
  Picture out;
  out.kind = source.kind();
  out.width = source.width();
  out.height = source.height();
  const std::size_t stride = static_cast<std::size_t>(out.width) * channelsOf(out.kind);
  // Reserved, not filled: memory becomes resident only as rows arrive, so a
  // small file whose header claims a big picture fails before taking it.
  out.pixels.reserve(stride * static_cast<std::size_t>(out.height));
  for (int y = 0; y < out.height;) {
    const int count = std::min(kMaxRowsPerRead, out.height - y);
    const std::uint8_t* rows = nullptr;
    if (Error err = source.nextRows(count, rows)) return err;
    out.pixels.insert(out.pixels.end(), rows, rows + stride * static_cast<std::size_t>(count));
    y += count;
  }
  picture = std::move(out);
  return Error();
}

}  // namespace tessaly
