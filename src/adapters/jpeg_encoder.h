// Encoding of pictures as baseline JPEG, streamed to a receiver.
#ifndef TESSALY_ADAPTERS_JPEG_ENCODER_H_
#define TESSALY_ADAPTERS_JPEG_ENCODER_H_

#include <functional>
#include <string_view>

#include "adapters/picture.h"
#include "base/error.h"

namespace tessaly {

// Receives the encoded bytes in pieces of at most 4096 bytes as they are
// produced; returns false to abort.
using ByteSink = std::function<bool(std::string_view)>;

// Pictures more than this many pixels wide or high cannot be encoded:
// libjpeg's own bound (JPEG_MAX_DIMENSION), a little under the 65535 that
// the file format can state.
inline constexpr int kMaxJpegSide = 65500;

// Encodes `picture` as a baseline sequential JPEG (SOF0, 8-bit, Huffman
// coding with the example tables of ITU-T T.81 K.3 to K.6, the K.1 and K.2
// quantisation tables at quality 75 in one DQT segment, no APPn or COM
// segment, no restart interval) and hands the bytes to `sink` through a
// 4096-byte buffer. kGray8 is written with one component; kRgb8 as Y, Cb,
// Cr with 4:2:0 sampling, Y on table 0 and Cb, Cr on table 1.
// Refuses, writing nothing, a picture that is empty, more than kMaxJpegSide
// pixels wide or high, or whose pixel buffer does not match its size. A sink
// that returns false (or throws) stops the encoding with an error; what was
// handed over until then stays handed over.
Error encodeJpeg(const Picture& picture, const ByteSink& sink);

// The same encoding from rows as `rows` hands them out, asked for
// kMaxRowsPerRead at a time (fewer for the last ones), so that only those
// rows and libjpeg's strip buffers are held; the bytes are exactly those
// encodeJpeg(Picture) writes for the same pixels. Refuses, writing nothing
// and asking for no row, a picture that is empty or more than kMaxJpegSide
// pixels wide or high. An error of `rows` stops the encoding and is returned
// as it is.
Error encodeJpeg(RowSource& rows, const ByteSink& sink);

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_JPEG_ENCODER_H_
