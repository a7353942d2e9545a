// The decoder choice of the image endpoint: an image file decoded by its extension.
#ifndef TESSALY_ADAPTERS_IMAGE_OPERATIONS_H_
#define TESSALY_ADAPTERS_IMAGE_OPERATIONS_H_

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

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_IMAGE_OPERATIONS_H_
