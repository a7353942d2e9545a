// JPEG files of every kind the decoder must read, written with libjpeg for tests.
#ifndef TESSALY_TESTS_SUPPORT_JPEG_FIXTURES_H_
#define TESSALY_TESTS_SUPPORT_JPEG_FIXTURES_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "base/error.h"

namespace tessaly {

struct JpegFixture {
  int width = 0, height = 0;
  // The samples' colour space: JCS_GRAYSCALE, JCS_RGB or JCS_CMYK (given
  // inverted, as Adobe stores CMYK), and what the file holds: JCS_GRAYSCALE,
  // JCS_YCbCr, JCS_RGB, JCS_CMYK or JCS_YCCK.
  J_COLOR_SPACE input = JCS_RGB;
  J_COLOR_SPACE stored = JCS_YCbCr;
  bool progressive = false;
  bool arithmetic = false;
  int quality = 95;
  std::vector<std::uint8_t> samples;  // rows top to bottom, no padding
};

// Writes `fixture` as a JPEG file into `out`.
Error writeJpegFixture(const JpegFixture& fixture, std::string& out);

// A plain mid-grey JPEG file of `width` x `height`; empty if it cannot be written.
std::string greyJpegFile(int width, int height);

}  // namespace tessaly

#endif  // TESSALY_TESTS_SUPPORT_JPEG_FIXTURES_H_
