// A JPEG file split into its marker segments, for tests that check what an encoder wrote.
#ifndef TESSALY_TESTS_SUPPORT_JPEG_MARKERS_H_
#define TESSALY_TESTS_SUPPORT_JPEG_MARKERS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaly {

// Marker codes: the byte after 0xFF.
inline constexpr std::uint8_t kJpegSoi = 0xD8, kJpegEoi = 0xD9, kJpegSof0 = 0xC0, kJpegDht = 0xC4,
                              kJpegDqt = 0xDB, kJpegSos = 0xDA, kJpegDri = 0xDD, kJpegCom = 0xFE,
                              kJpegApp0 = 0xE0, kJpegApp15 = 0xEF;

struct JpegSegment {
  std::uint8_t marker = 0;
  std::size_t offset = 0;  // of the segment's 0xFF in the file
  std::string payload;     // after the length field; empty for SOI, EOI and RSTn
};

// Splits `data` into its segments from SOI to EOI, in file order. The
// entropy-coded data after an SOS segment is skipped (restart markers in it
// included). Fails when `data` does not begin with SOI, a segment runs past
// the end, or the data ends before EOI.
Error parseJpegSegments(std::string_view data, std::vector<JpegSegment>& segments);

// The content of an SOF segment.
struct JpegFrame {
  struct Component {
    int id = 0, sampling = 0, quantTable = 0;  // sampling as stored: H << 4 | V
  };
  int precision = 0, width = 0, height = 0;
  std::vector<Component> components;
};

// Reads an SOF payload; fails when it is shorter than its component count says.
Error parseJpegFrame(std::string_view payload, JpegFrame& frame);

}  // namespace tessaly

#endif  // TESSALY_TESTS_SUPPORT_JPEG_MARKERS_H_
