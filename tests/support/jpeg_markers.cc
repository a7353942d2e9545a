// Splitting JPEG files into marker segments.
#include "support/jpeg_markers.h"

namespace tessaly {
namespace {

// Walks a JPEG file marker by marker and decodes the payload of a frame header. parseJpegSegments
// reads a marker, takes its length-prefixed payload if it has one, and after an SOS lets
// skipEntropyData find the next real marker. parseJpegFrame works on a payload from that list,
// with the length field already stripped. Bytes are read as unsigned, since a plain char may be
// negative and would then never equal 0xFF.
std::uint8_t byteAt(std::string_view data, std::size_t i) {
  return static_cast<std::uint8_t>(data[i]);
}

// These markers have no length field; reading one would swallow the bytes that follow.
bool standalone(std::uint8_t marker) {
  return marker == kJpegSoi || marker == kJpegEoi || (marker >= 0xD0 && marker <= 0xD7) ||
         marker == 0x01;
}

// The offset of the first marker after the entropy-coded data at `i`.
std::size_t skipEntropyData(std::string_view data, std::size_t i) {
  while (i + 1 < data.size()) {
    if (byteAt(data, i) != 0xFF) {
      ++i;
      continue;
    }
    const std::uint8_t next = byteAt(data, i + 1);
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      i += 2;  // a stuffed 0xFF or a restart marker
    } else if (next == 0xFF) {
      // Steps one byte only, as the second 0xFF may itself begin a marker: for FF FF D9 at 0 the
      // result is 1.
      ++i;  // fill byte
    } else {
      return i;
    }
  }
  return data.size();
}

}  // namespace

Error parseJpegSegments(std::string_view data, std::vector<JpegSegment>& segments) {
  segments.clear();
  if (data.size() < 2 || byteAt(data, 0) != 0xFF || byteAt(data, 1) != kJpegSoi) {
    return Error::Of("no SOI at the start");
  }
  std::size_t i = 0;
  while (i < data.size()) {
    if (byteAt(data, i) != 0xFF) return Error::Of("no marker at offset " + std::to_string(i));
    while (i < data.size() && byteAt(data, i) == 0xFF) ++i;  // fill bytes
    if (i >= data.size()) break;
    JpegSegment segment;
    // The last 0xFF before the code, so fill bytes are not counted.
    segment.offset = i - 1;
    segment.marker = byteAt(data, i++);
    if (!standalone(segment.marker)) {
      if (i + 2 > data.size()) return Error::Of("segment length past the end");
      // Big-endian, and the length counts its own two bytes: 00 43 is 67, leaving a payload of 65.
      // A value below 2 would make the subtraction below wrap around.
      const std::size_t length = byteAt(data, i) << 8 | byteAt(data, i + 1);
      if (length < 2 || i + length > data.size()) {
        return Error::Of("segment at offset " + std::to_string(segment.offset) +
                         " runs past the end");
      }
      segment.payload = std::string(data.substr(i + 2, length - 2));
      i += length;
    }
    const std::uint8_t marker = segment.marker;
    segments.push_back(std::move(segment));
    if (marker == kJpegEoi) return Error();
    // A progressive file has several scans, so the loop carries on with whatever segment follows
    // the data.
    if (marker == kJpegSos) i = skipEntropyData(data, i);
  }
  return Error::Of("no EOI before the end");
}

Error parseJpegFrame(std::string_view payload, JpegFrame& frame) {
  frame = JpegFrame{};
  if (payload.size() < 6) return Error::Of("SOF payload too short");
  frame.precision = byteAt(payload, 0);
  frame.height = byteAt(payload, 1) << 8 | byteAt(payload, 2);
  frame.width = byteAt(payload, 3) << 8 | byteAt(payload, 4);
  const std::size_t count = byteAt(payload, 5);
  // Three bytes per component: 3 components need exactly 15. On a mismatch the frame keeps its
  // sizes but has no components.
  if (payload.size() != 6 + 3 * count) return Error::Of("SOF payload does not fit its components");
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t at = 6 + 3 * c;
    frame.components.push_back(
        {byteAt(payload, at), byteAt(payload, at + 1), byteAt(payload, at + 2)});
  }
  return Error();
}

}  // namespace tessaly
