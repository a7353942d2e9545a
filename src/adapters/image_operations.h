// The decoder choice of the image endpoint: an image file decoded by its extension.
#ifndef TESSALY_ADAPTERS_IMAGE_OPERATIONS_H_
#define TESSALY_ADAPTERS_IMAGE_OPERATIONS_H_

#include <memory>
#include <optional>
#include <string_view>

#include "adapters/picture.h"
#include "base/error.h"

namespace tessaly {

// A decoder's outcome: the picture, or (with the picture left empty) the error.
struct DecodeResult {
  Picture picture;
  Error error;
};

// Chooses a decoder by `imageExtension` compared byte for byte: "jpg" and
// "jpeg" select JPEG, "png" PNG; anything else (also "JPG", "Png", "gif",
// "") selects nothing, and then the result is std::nullopt: no picture and
// no error. Otherwise decodes `data` and returns the picture or the
// decoder's error; printing it is the caller's choice.
std::optional<DecodeResult> dataToImage(std::string_view data, std::string_view imageExtension);

// The same choice for decoding a few rows at a time: std::nullopt when no
// decoder applies; otherwise the error of reading the file's header, or no
// error and `rows` set to a source of the rows (see openJpegRows and
// openPngRows), which gives the pixels dataToImage would.
//
// With `maxSide` above 0, a picture with a side longer than that comes
// scaled to fitWithin(width, height, maxSide): a JPEG file decoded at the
// smallest DCT scale that keeps at least that size, then either kind
// reduced the rest of the way by area averaging.
std::optional<Error> imageRows(std::string_view data, std::string_view imageExtension,
                               std::unique_ptr<RowSource>& rows, int maxSide = 0);

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_IMAGE_OPERATIONS_H_
