// Decoding of JPEG files into pictures a few rows at a time.
#ifndef TESSALY_ADAPTERS_JPEG_DECODER_H_
#define TESSALY_ADAPTERS_JPEG_DECODER_H_

#include <memory>
#include <string_view>

#include "adapters/picture.h"
#include "base/error.h"

namespace tessaly {

// Reads the header of the JPEG file in `data` and sets `rows` to a source
// of its decoded rows; `data` must outlive the source. Baseline, extended,
// progressive and arithmetic-coded files; grey files give kGray8, YCbCr,
// RGB, CMYK and YCCK files kRgb8 (CMYK taken as stored inverted, as Adobe
// writes it). A sequential file is decoded as its rows are asked for, with
// a few rows of memory; a file in several scans (progressive ones) is held
// by libjpeg as coefficients and is refused above kMaxWholePicturePixels.
// An unsupported colour space, a picture of more than kMaxPicturePixels
// pixels or a damaged header is an error "jpeg: <why>" here; damage further
// in (a truncated file, a broken entropy-coded segment, a missing EOI) is
// the error of the nextRows call that meets it, the last one at the latest.
//
// With `maxSide` above 0, the file is decoded at the smallest of libjpeg's
// scales M/8 (M from 1 to 8) that still leaves fitWithin(width, height,
// maxSide) (resample.h) inside the picture: the inverse DCT then makes the
// smaller picture directly, at a fraction of the work.
Error openJpegRows(std::string_view data, std::unique_ptr<RowSource>& rows, int maxSide = 0);

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_JPEG_DECODER_H_
