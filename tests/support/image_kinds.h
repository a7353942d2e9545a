// Every kind of PNG and JPEG file the decoders read, as table rows for tests.
#ifndef TESSALY_TESTS_SUPPORT_IMAGE_KINDS_H_
#define TESSALY_TESTS_SUPPORT_IMAGE_KINDS_H_

#include <cstdint>
#include <cstdio>

#include <jpeglib.h>
#include <spng.h>

namespace tessaly::testing {

// Gives tests two compile-time tables to loop over, one of PNG variants and one of JPEG variants.
// A row holds just a label and the parameters of a file, with no pixels, so the matching image has
// to come from elsewhere. Rows are filled by position, so reordering the fields of either struct
// changes what its rows mean.
struct PngKind {
  const char* name;
  // Bits per sample, or per palette index. PNG allows certain pairs only: 8 or 16 for kRgb, but at
  // most 8 for kPalette.
  std::uint8_t colorType, bitDepth;
  // No row with an alpha colour type sets trns, since PNG forbids a tRNS chunk beside a full alpha
  // channel.
  bool trns, interlaced;
};

inline constexpr auto kGrey = SPNG_COLOR_TYPE_GRAYSCALE, kRgb = SPNG_COLOR_TYPE_TRUECOLOR,
                      kPalette = SPNG_COLOR_TYPE_INDEXED,
                      kGreyAlpha = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                      kRgba = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;

// Every colour type at its bit depths, with and without tRNS, interlaced or not.
inline constexpr PngKind kPngKinds[] = {
    {"rgb 8", kRgb, 8, false, false},
    {"rgb 16", kRgb, 16, false, false},
    {"rgb 8 with tRNS", kRgb, 8, true, false},
    {"rgba 8", kRgba, 8, false, false},
    {"rgba 16", kRgba, 16, false, false},
    {"grey 1", kGrey, 1, false, false},
    {"grey 2", kGrey, 2, false, false},
    {"grey 4", kGrey, 4, false, false},
    {"grey 8", kGrey, 8, false, false},
    {"grey 16", kGrey, 16, false, false},
    {"grey 8 with tRNS", kGrey, 8, true, false},
    {"grey 2 with tRNS", kGrey, 2, true, false},
    {"grey 16 with tRNS", kGrey, 16, true, false},
    {"grey-alpha 8", kGreyAlpha, 8, false, false},
    {"grey-alpha 16", kGreyAlpha, 16, false, false},
    {"palette 8", kPalette, 8, false, false},
    {"palette 2", kPalette, 2, false, false},
    {"palette 8 with tRNS", kPalette, 8, true, false},
    {"palette 4 with tRNS", kPalette, 4, true, false},
    {"interlaced rgb 8", kRgb, 8, false, true},
    {"interlaced grey 2", kGrey, 2, false, true},
    {"interlaced rgba 16", kRgba, 16, false, true},
    {"interlaced palette 4 with tRNS", kPalette, 4, true, true},
};

struct JpegKind {
  const char* name;
  // The colour space of the samples and that of the file. Where they differ, as in JCS_CMYK and
  // JCS_YCCK, libjpeg converts while writing.
  J_COLOR_SPACE input, stored;
  // With both false the file is Huffman-coded baseline; no row sets both.
  bool progressive, arithmetic;
};

// Grey, colour, RGB, CMYK and YCCK, baseline, progressive and arithmetic-coded.
inline constexpr JpegKind kJpegKinds[] = {
    {"grey", JCS_GRAYSCALE, JCS_GRAYSCALE, false, false},
    {"colour", JCS_RGB, JCS_YCbCr, false, false},
    {"progressive colour", JCS_RGB, JCS_YCbCr, true, false},
    {"progressive grey", JCS_GRAYSCALE, JCS_GRAYSCALE, true, false},
    {"arithmetic-coded colour", JCS_RGB, JCS_YCbCr, false, true},
    {"stored as RGB", JCS_RGB, JCS_RGB, false, false},
    {"inverted CMYK", JCS_CMYK, JCS_CMYK, false, false},
    {"YCCK", JCS_CMYK, JCS_YCCK, false, false},
    {"progressive CMYK", JCS_CMYK, JCS_CMYK, true, false},
};

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_IMAGE_KINDS_H_
