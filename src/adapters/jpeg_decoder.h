// Decoding of JPEG files into pictures.
#ifndef TESSALY_ADAPTERS_JPEG_DECODER_H_
#define TESSALY_ADAPTERS_JPEG_DECODER_H_

#include <string_view>

#include "adapters/picture.h"
#include "base/error.h"

namespace tessaly {

// Decodes the JPEG file in `data` into `picture`: baseline, extended,
// progressive and arithmetic-coded files; grey files give kGray8, YCbCr,
// RGB, CMYK and YCCK files kRgb8 (CMYK taken as stored inverted, as Adobe
// writes it). A truncated or damaged file, an unsupported colour space or a
// picture of more than kMaxPicturePixels pixels is an error "jpeg: <why>";
// `picture` is then left empty.
Error decodeJpeg(std::string_view data, Picture& picture);

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_JPEG_DECODER_H_
