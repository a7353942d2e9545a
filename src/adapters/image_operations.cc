// Decoding an image file by its extension, whole or by rows.
#include "adapters/image_operations.h"

#include "adapters/jpeg_decoder.h"
#include "adapters/png_decoder.h"
#include "adapters/resample.h"

namespace tessaly {

// A JPEG source reads `data` as its rows are asked for, so `data` must outlive `rows`.
std::optional<Error> imageRows(std::string_view data, std::string_view imageExtension,
                               std::unique_ptr<RowSource>& rows, int maxSide) {
  // Cleared first, so `rows` stays null when no decoder applies or opening fails.
  rows.reset();
  const bool jpeg = imageExtension == "jpg" || imageExtension == "jpeg";
  if (!jpeg && imageExtension != "png") return std::nullopt;
  std::unique_ptr<RowSource> decoded;
  if (Error err = jpeg ? openJpegRows(data, decoded, maxSide) : openPngRows(data, decoded)) {
    return err;
  }
  // Fitted from the decoded size, not the file's: with maxSide 100 a 1000x500 JPEG already arrives
  // at scale 1/8 as 125x63, a PNG at full size.
  const PictureSize fitted = fitWithin(decoded->width(), decoded->height(), maxSide);
  if (fitted == PictureSize{decoded->width(), decoded->height()}) {
    rows = std::move(decoded);
  } else {
    rows = areaScaledRows(std::move(decoded), fitted);
  }
  return Error();
}

std::optional<DecodeResult> dataToImage(std::string_view data, std::string_view imageExtension) {
  std::unique_ptr<RowSource> rows;
  const std::optional<Error> opened = imageRows(data, imageExtension, rows);
  if (!opened) return std::nullopt;
  DecodeResult result;
  // After a failed open `rows` is null and must not be dereferenced; JPEG damage past the header
  // surfaces only while reading rows.
  result.error = *opened ? *opened : readAllRows(*rows, result.picture);
  return result;
}

}  // namespace tessaly
