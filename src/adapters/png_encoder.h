// Writing PNG files, for the image-folder generator and the decoder tests.
#ifndef TESSALY_ADAPTERS_PNG_ENCODER_H_
#define TESSALY_ADAPTERS_PNG_ENCODER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <spng.h>

#include "base/error.h"

namespace tessaly {

// A PNG file's content, its samples laid out as the file holds them.
struct PngImage {
  std::uint32_t width = 0, height = 0;
  std::uint8_t colorType = SPNG_COLOR_TYPE_TRUECOLOR;  // the IHDR colour type
  std::uint8_t bitDepth = 8;
  bool interlaced = false;  // Adam7
  // Rows top to bottom, unfiltered and not interlaced: samples below 8 bits
  // packed from the high bit with each row ending on a byte boundary,
  // 16-bit samples in host byte order.
  std::vector<std::uint8_t> samples;
  std::vector<spng_plte_entry> palette;   // PLTE, for indexed colour
  std::optional<spng_trns> transparency;  // tRNS
};

// Encodes `image` into `out`, replacing its content. Errors "png: <why>".
Error encodePng(const PngImage& image, std::string& out);

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_PNG_ENCODER_H_
