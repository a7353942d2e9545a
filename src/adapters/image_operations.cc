// Decoding an image file by its extension.
#include "adapters/image_operations.h"

#include "adapters/jpeg_decoder.h"
#include "adapters/png_decoder.h"

namespace tessaly {

std::optional<DecodeResult> dataToImage(std::string_view data, std::string_view imageExtension) {
  DecodeResult result;
  if (imageExtension == "jpg" || imageExtension == "jpeg") {
    result.error = decodeJpeg(data, result.picture);
  } else if (imageExtension == "png") {
    result.error = decodePng(data, result.picture);
  } else {
    return std::nullopt;
  }
  return result;
}

}  // namespace tessaly
