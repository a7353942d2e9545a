// Decoding an image file by its extension, whole or by rows.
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

std::optional<Error> imageRows(std::string_view data, std::string_view imageExtension,
                               std::unique_ptr<RowSource>& rows) {
  rows.reset();
  if (imageExtension == "jpg" || imageExtension == "jpeg") return openJpegRows(data, rows);
  if (imageExtension == "png") return openPngRows(data, rows);
  return std::nullopt;
}

}  // namespace tessaly
