// Writes the image harnesses' seed files: small PNGs of every colour type,
// bit depth and interlacing, and JPEGs of every kind the decoder reads.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "adapters/jpeg_encoder.h"
#include "adapters/png_encoder.h"
#include "support/jpeg_fixtures.h"

namespace tessaly {
namespace {

constexpr std::uint32_t kWidth = 13, kHeight = 7;  // odd sizes reach the partial blocks

// A path that cannot be opened leaves the stream failed, which gives false here. The directory
// must already exist; a file of the same name is replaced.
bool save(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// Keeps the low eight bits of each draw. The generator is taken by reference, so every call moves
// it on and the order of calls decides what each seed contains.
std::vector<std::uint8_t> noise(std::size_t n, std::mt19937& rng) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The default covers greyscale and indexed pixels, the latter being one palette index each.
unsigned samplesPerPixel(std::uint8_t colorType) {
  switch (colorType) {
    case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return 4;
    default: return 1;
  }
}

// Each colour type is paired with the bit depths PNG allows for it. Three variants per depth, less
// the transparency variant of the two alpha types, give 41 files. The first failure stops the
// writing, and files already saved stay.
bool writePngs(const std::filesystem::path& dir, std::mt19937& rng) {
  struct Kind {
    std::uint8_t colorType;
    std::vector<std::uint8_t> depths;
  };
  const std::vector<Kind> kinds{{SPNG_COLOR_TYPE_GRAYSCALE, {1, 2, 4, 8, 16}},
                                {SPNG_COLOR_TYPE_TRUECOLOR, {8, 16}},
                                {SPNG_COLOR_TYPE_INDEXED, {1, 2, 4, 8}},
                                {SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, {8, 16}},
                                {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, {8, 16}}};
  for (const Kind& kind : kinds) {
    for (std::uint8_t depth : kind.depths) {
      for (int variant = 0; variant < 3; ++variant) {
        PngImage image;
        image.width = kWidth;
        image.height = kHeight;
        image.colorType = kind.colorType;
        image.bitDepth = depth;
        image.interlaced = variant == 1;
        // Rows are rounded up to whole bytes: 13 one-bit grey pixels take (13 + 7) / 8 = 2 bytes,
        // and 13 pixels of 16-bit RGBA take (832 + 7) / 8 = 104.
        const std::size_t rowBytes = (kWidth * samplesPerPixel(kind.colorType) * depth + 7) / 8;
        image.samples = noise(rowBytes * kHeight, rng);
        if (kind.colorType == SPNG_COLOR_TYPE_INDEXED) {
          // One entry for every value an index of this depth can take, 2 at depth 1 and 256 at
          // depth 8, so random samples never point past the palette.
          image.palette.resize(std::size_t{1} << depth);
          for (auto& e : image.palette)
            e = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                 static_cast<std::uint8_t>(rng()), 255};
        }
        // The third variant carries transparency where the colour type allows it.
        if (variant == 2) {
          if (kind.colorType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
              kind.colorType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) {
            // PNG forbids a tRNS chunk beside a full alpha channel. The noise for this variant has
            // been drawn by now, so the generator has advanced even though no file results.
            continue;
          }
          spng_trns trns{};
          // The transparent colour for the grey and truecolour types; 1 is a valid sample even at
          // depth 1.
          trns.gray = trns.red = trns.green = trns.blue = 1;
          if (kind.colorType == SPNG_COLOR_TYPE_INDEXED) {
            // Indexed images carry one alpha per palette entry instead, at most 256 of them.
            trns.n_type3_entries = static_cast<std::uint32_t>(image.palette.size());
            for (std::uint32_t i = 0; i < trns.n_type3_entries; ++i)
              trns.type3_alpha[i] = static_cast<std::uint8_t>(rng());
          }
          image.transparency = trns;
        }
        std::string bytes;
        if (Error err = encodePng(image, bytes)) {
          std::cerr << err.text() << "\n";
          return false;
        }
        // Type, depth and variant together make the name unique, as in "type3-depth8-trns.png" for
        // an indexed image.
        const std::string name = "type" + std::to_string(kind.colorType) + "-depth" +
                                 std::to_string(depth) + "-" +
                                 (variant == 1   ? "interlaced"
                                  : variant == 2 ? "trns"
                                                 : "plain") +
                                 ".png";
        if (!save(dir / name, bytes)) return false;
      }
    }
  }
  return true;
}

bool writeJpegs(const std::filesystem::path& dir, std::mt19937& rng) {
  struct Kind {
    const char* name;
    // `input` is the colour space of the samples handed over, `stored` the one kept in the file;
    // where they differ, as for "ycck", the encoding converts.
    J_COLOR_SPACE input, stored;
    bool progressive, arithmetic;
  };
  const Kind kinds[] = {{"grey", JCS_GRAYSCALE, JCS_GRAYSCALE, false, false},
                        {"ycbcr", JCS_RGB, JCS_YCbCr, false, false},
                        {"rgb", JCS_RGB, JCS_RGB, false, false},
                        {"cmyk", JCS_CMYK, JCS_CMYK, false, false},
                        {"ycck", JCS_CMYK, JCS_YCCK, false, false},
                        {"progressive", JCS_RGB, JCS_YCbCr, true, false},
                        {"arithmetic", JCS_RGB, JCS_YCbCr, false, true},
                        {"grey-progressive", JCS_GRAYSCALE, JCS_GRAYSCALE, true, false}};
  for (const Kind& k : kinds) {
    JpegFixture f;
    f.width = kWidth;
    f.height = kHeight;
    f.input = k.input;
    f.stored = k.stored;
    f.progressive = k.progressive;
    f.arithmetic = k.arithmetic;
    f.quality = 50;
    // Follows the input space, not the stored one, because the noise is what goes in: 91 bytes for
    // grey, 273 for RGB and 364 for CMYK.
    const int components = k.input == JCS_GRAYSCALE ? 1 : k.input == JCS_CMYK ? 4 : 3;
    f.samples = noise(std::size_t{kWidth} * kHeight * components, rng);
    std::string bytes;
    if (Error err = writeJpegFixture(f, bytes)) {
      std::cerr << err.text() << "\n";
      return false;
    }
    if (!save(dir / (std::string(k.name) + ".jpg"), bytes)) return false;
  }
  // And what the service itself writes.
  Picture picture;
  picture.width = kWidth;
  picture.height = kHeight;
  // Three bytes a pixel go with the picture's kind, which is left at its default.
  picture.pixels = noise(std::size_t{kWidth} * kHeight * 3, rng);
  std::string bytes;
  Error err = encodeJpeg(picture, [&bytes](std::string_view b) {
    bytes.append(b);
    return true;
  });
  if (err) {
    std::cerr << err.text() << "\n";
    return false;
  }
  return save(dir / "service.jpg", bytes);
}

}  // namespace
}  // namespace tessaly

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_image_seeds PNG_DIR JPEG_DIR\n";
    return 2;
  }
  // A fixed seed and a generator whose output the standard defines make the noise repeatable. Both
  // writers share it, so adding or removing a PNG also changes the contents of every JPEG.
  std::mt19937 rng(20240611);
  // Must come before the writers, as save creates no directories. One that exists already is no
  // error.
  std::filesystem::create_directories(argv[1]);
  std::filesystem::create_directories(argv[2]);
  // The JPEGs are attempted only after all PNGs were written; a failure in either gives exit
  // status 1.
  return tessaly::writePngs(argv[1], rng) && tessaly::writeJpegs(argv[2], rng) ? 0 : 1;
}
