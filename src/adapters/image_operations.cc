// Decoding an image file by its extension, whole or by rows.
#include "adapters/image_operations.h"

#include "adapters/jpeg_decoder.h"
#include "adapters/png_decoder.h"

namespace tessaly {

std::optional<Error> imageRows(std::string_view data, std::string_view imageExtension,
                               std::unique_ptr<RowSource>& rows) {
  rows.reset();
  if (imageExtension == "jpg" || imageExtension == "jpeg") return openJpegRows(data, rows);
  if (imageExtension == "png") return openPngRows(data, rows);
  return std::nullopt;
}

std::optional<DecodeResult> dataToImage(std::string_view data, std::string_view imageExtension) {
  std::unique_ptr<RowSource> rows;
  const std::optional<Error> opened = imageRows(data, imageExtension, rows);
  if (!opened) return std::nullopt;
  DecodeResult result;
  result.error = *opened ? *opened : readAllRows(*rows, result.picture);
  return result;
}

}  // namespace tessaly
