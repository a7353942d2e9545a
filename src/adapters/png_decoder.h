// Decoding of PNG files into pictures.
#ifndef TESSALY_ADAPTERS_PNG_DECODER_H_
#define TESSALY_ADAPTERS_PNG_DECODER_H_

#include <string_view>

#include "adapters/picture.h"
#include "base/error.h"

namespace tessaly {

// Decodes the PNG file in `data` into `picture`: every colour type and bit
// depth, interlaced or not. A grey file of at most 8 bits a sample without
// a tRNS chunk gives kGray8 (low bit depths scaled to 0..255); every other
// file gives kRgb8 premultiplied by its alpha or tRNS transparency, computed
// as c*a/max rounded down in the file's precision and then, for 16-bit
// files, reduced to 8 bits by dropping the low byte, so that fully
// transparent pixels are black. Gamma and colour-profile chunks are not
// applied. A truncated or damaged file (a CRC error included) or a picture
// of more than kMaxPicturePixels pixels is an error "png: <why>"; `picture`
// is then left empty.
Error decodePng(std::string_view data, Picture& picture);

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_PNG_DECODER_H_
