// Decoding of PNG files into pictures a few rows at a time.
#ifndef TESSALY_ADAPTERS_PNG_DECODER_H_
#define TESSALY_ADAPTERS_PNG_DECODER_H_

#include <memory>
#include <string_view>

#include "adapters/picture.h"
#include "base/error.h"

namespace tessaly {

// Reads the header of the PNG file in `data` and sets `rows` to a source of
// its decoded rows; `data` must outlive the source. Every colour type and
// bit depth, interlaced or not. A grey file of at most 8 bits a sample
// without a tRNS chunk gives kGray8 (low bit depths scaled to 0..255);
// every other file gives kRgb8 premultiplied by its alpha or tRNS
// transparency, computed as c*a/max rounded down in the file's precision
// and then, for 16-bit files, reduced to 8 bits by dropping the low byte,
// so that fully transparent pixels are black. Gamma and colour-profile
// chunks are not applied. A non-interlaced file is decoded as its rows are
// asked for, holding one row of the file's samples; an interlaced one is
// decoded whole here and refused above kMaxWholePicturePixels. A picture of
// more than kMaxPicturePixels pixels or a damaged header is an error
// "png: <why>" here; damage further in (a truncated file, a CRC error, a
// missing IEND) is the error of the nextRows call that meets it, the last
// one at the latest.
Error openPngRows(std::string_view data, std::unique_ptr<RowSource>& rows);

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_PNG_DECODER_H_
