// Tests of the JPEG and PNG decoders and of the decoder choice by file extension.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/image_operations.h"
#include "adapters/jpeg_encoder.h"
#include "adapters/png_encoder.h"
#include "adapters/transcode.h"
#include "support/capture.h"
#include "support/image_kinds.h"
#include "support/jpeg_fixtures.h"
#include "support/jpeg_markers.h"

namespace tessaly {
namespace {

// Odd sizes: partial JPEG blocks and MCUs, uneven Adam7 passes.
constexpr int kW = 37, kH = 23;

// A smooth colour field, which JPEG keeps close.
int smooth(int x, int y, int channel) {
  // Each channel stays inside a byte over the 37x23 picture: channel 0 runs from 20 to 220 with x,
  // channel 1 from 30 to 220 with y, and channel 2 falls from 200 to 50 along the diagonal.
  switch (channel) {
    case 0: return 20 + x * 200 / (kW - 1);
    case 1: return 30 + y * 190 / (kH - 1);
    default: return 200 - (x + y) * 150 / (kW + kH - 2);
  }
}

// The size is always kW by kH and the pixel count is not checked, so callers must pass 851 bytes
// for grey or 2553 for RGB.
Picture makePicture(Picture::Kind kind, std::vector<std::uint8_t> pixels) {
  Picture p;
  p.kind = kind;
  p.width = kW;
  p.height = kH;
  p.pixels = std::move(pixels);
  return p;
}

// Samples are promoted to int before subtracting, so a difference can be negative until std::abs.
// The loop runs over a's length: b must hold at least as many samples, and an empty a would divide
// 0 by 0.
double meanError(const Picture& a, const Picture& b) {
  double total = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) total += std::abs(a.pixels[i] - b.pixels[i]);
  return total / static_cast<double>(a.pixels.size());
}

// ---- PNG fixtures, with the expected picture worked out from the samples.

using PngCase = testing::PngKind;

// Covers only alpha stored as a channel of its own; transparency that comes from a tRNS chunk is
// tracked by PngCase::trns.
bool hasAlphaChannel(std::uint8_t colorType) {
  return colorType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
         colorType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
}

// Counts samples per pixel as stored in the file, so an indexed pixel is one sample, its palette
// index, although it decodes to three colours.
int channelsOf(std::uint8_t colorType) {
  switch (colorType) {
    case SPNG_COLOR_TYPE_GRAYSCALE: return 1;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
    case SPNG_COLOR_TYPE_INDEXED: return 1;
    default: return 4;
  }
}

// Sample `channel` of pixel (x, y) at `depth` bits; alpha, the last channel
// of GA and RGBA, is 0 over the left third of the picture.
unsigned sampleAt(const PngCase& c, int x, int y, int channel) {
  const unsigned max = (1u << c.bitDepth) - 1;
  // The index is limited twice, by the 40 palette entries and by the bit depth: 4-bit indices stay
  // in 0..15 and 8-bit ones in 0..39. makePng builds the palette to the same bounds, so no index
  // points past it.
  if (c.colorType == SPNG_COLOR_TYPE_INDEXED)
    return static_cast<unsigned>(x * 7 + y * 3 + x * y) % 40 % (max + 1);
  if (hasAlphaChannel(c.colorType) && channel == channelsOf(c.colorType) - 1) {
    // With kW = 37, columns 0 to 11 are transparent and columns 24 to 36 opaque. The columns
    // between fall through to the varying formula below and so exercise partial alpha.
    if (x < kW / 3) return 0;
    if (x >= 2 * kW / 3) return max;
  }
  // The position formula alone stays below 1162, which would leave the high byte of a 16-bit
  // sample at 4 or less. Multiplying by 59 spreads the values over the whole 16-bit range, so the
  // cut to 8 bits is really tested.
  const unsigned spread = c.bitDepth == 16 ? 59 : 1;
  return static_cast<unsigned>((x * 7 + y * 3 + x * y + channel * 17) * spread) % (max + 1);
}

// Blue falls by 5 per entry and reaches 60 at entry 39, the last one used, so the subtraction does
// not go below zero. Red and green wrap at 256; entry 39 is {19, 229, 60}.
spng_plte_entry paletteEntry(unsigned i) {
  return {static_cast<std::uint8_t>(i * 53 % 256), static_cast<std::uint8_t>((i * 97 + 30) % 256),
          static_cast<std::uint8_t>(255 - i * 5), 0};
}
unsigned paletteAlpha(unsigned i) { return i * 28; }  // entries 0..9 only
// Ten is the most that paletteAlpha allows: entry 9 gets 252, while entry 10 would get 280 and no
// longer fit a byte.
constexpr unsigned kPaletteAlphas = 10;

// Pairs an encoded file with the picture its decoding should give, so that a test needs no
// reference images on disk.
struct Expected {
  std::string file;
  Picture picture;
  double maxMeanError = 0;  // 0: pixels exactly equal
};

// Builds the file and the expected pixels from the same sampleAt values, in two separate passes.
// The second pass never reads the encoded file, so an error in the encoder or the decoder shows up
// as a difference.
Expected makePng(const PngCase& c) {
  PngImage image;
  image.width = kW;
  image.height = kH;
  image.colorType = c.colorType;
  image.bitDepth = c.bitDepth;
  image.interlaced = c.interlaced;
  const int channels = channelsOf(c.colorType);
  const unsigned max = (1u << c.bitDepth) - 1;
  for (int y = 0; y < kH; ++y) {
    unsigned bits = 0, filled = 0;  // sub-byte samples are packed from the high bit
    for (int x = 0; x < kW; ++x) {
      for (int ch = 0; ch < channels; ++ch) {
        const unsigned v = sampleAt(c, x, y, ch);
        // Samples of 16 bits are handed over in the byte order of the host, two bytes each, and
        // bypass the bit packing below.
        if (c.bitDepth == 16) {
          const auto s = static_cast<std::uint16_t>(v);
          std::uint8_t b[2];
          std::memcpy(b, &s, 2);
          image.samples.insert(image.samples.end(), b, b + 2);
        } else {
          // Depths 1, 2, 4 and 8 all divide 8, so filled reaches exactly 8 and no sample straddles
          // two bytes. At depth 2, the samples 1, 2, 3, 0 give 01 10 11 00, or 0x6C; at depth 8
          // each sample is flushed at once.
          bits = bits << c.bitDepth | v;
          filled += c.bitDepth;
          if (filled == 8) {
            image.samples.push_back(static_cast<std::uint8_t>(bits));
            bits = filled = 0;
          }
        }
      }
    }
    // Every PNG row starts on a byte boundary, so a partly filled byte is padded with zero bits on
    // the right. At depth 1, 37 pixels make four full bytes and 5 bits, which are shifted left by
    // 3.
    if (filled > 0) image.samples.push_back(static_cast<std::uint8_t>(bits << (8 - filled)));
  }
  if (c.colorType == SPNG_COLOR_TYPE_INDEXED) {
    // The palette has 2, 4, 16 or 40 entries for depths 1, 2, 4 and 8, which is exactly the range
    // of indices sampleAt can return.
    for (unsigned i = 0; i <= std::min(max, 39u); ++i) image.palette.push_back(paletteEntry(i));
  }
  spng_trns trns{};
  // The key colour is taken from pixel (3, 4), so at least one pixel is sure to match it. The
  // fields for grey, RGB and palettes are all filled in, and the colour type decides which of them
  // matters.
  if (c.trns) {
    trns.gray = static_cast<std::uint16_t>(sampleAt(c, 3, 4, 0));
    trns.red = static_cast<std::uint16_t>(sampleAt(c, 3, 4, 0));
    trns.green = static_cast<std::uint16_t>(sampleAt(c, 3, 4, 1));
    trns.blue = static_cast<std::uint16_t>(sampleAt(c, 3, 4, 2));
    // A tRNS chunk may not list more alphas than the palette has entries, so a 1-bit palette gets
    // 2 of them instead of 10.
    trns.n_type3_entries =
        std::min<unsigned>(kPaletteAlphas, static_cast<unsigned>(image.palette.size()));
    for (unsigned i = 0; i < trns.n_type3_entries; ++i)
      trns.type3_alpha[i] = static_cast<std::uint8_t>(paletteAlpha(i));
    image.transparency = trns;
  }
  Expected out;
  const Error err = encodePng(image, out.file);
  // A fatal ASSERT returns without a value, which a function returning Expected cannot do, so a
  // failed encode is recorded here and the test goes on to fail on the file.
  EXPECT_FALSE(err) << err.text();

  // The decoder's rule: grey of at most 8 bits without tRNS stays grey;
  // everything else is RGB premultiplied as c*a/max in the file's precision
  // (palettes and sub-byte grey are 8-bit), then 16 bits cut to 8 by >> 8.
  const bool grey =
      c.colorType == SPNG_COLOR_TYPE_GRAYSCALE || c.colorType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  std::vector<std::uint8_t> pixels;
  const bool wide = c.bitDepth == 16;
  const unsigned top = wide ? 65535 : 255;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      unsigned rgba[4];
      if (c.colorType == SPNG_COLOR_TYPE_INDEXED) {
        const unsigned i = sampleAt(c, x, y, 0);
        const spng_plte_entry e = paletteEntry(i);
        rgba[0] = e.red, rgba[1] = e.green, rgba[2] = e.blue;
        // Palette entries past the end of the tRNS list are opaque, as PNG defines, so indices
        // from 10 up get 255.
        rgba[3] = c.trns && i < kPaletteAlphas ? paletteAlpha(i) : 255;
      } else {
        // Widens a sample to 8 bits. The division is exact because 255 is a multiple of 1, 3 and
        // 15: a 2-bit 1 becomes 85 and a 4-bit 7 becomes 119. Samples of 16 bits keep their
        // precision until after premultiplying.
        const auto scale = [&](unsigned v) { return wide ? v : v * 255 / max; };
        for (int ch = 0; ch < 3; ++ch) rgba[ch] = scale(sampleAt(c, x, y, grey ? 0 : ch));
        rgba[3] = hasAlphaChannel(c.colorType) ? scale(sampleAt(c, x, y, channels - 1)) : top;
        // A pixel is keyed out only if all its colour samples equal those of pixel (3, 4). The raw
        // samples are compared, before scaling, as the tRNS chunk holds raw samples too.
        bool keyed = c.trns;
        for (int ch = 0; ch < (grey ? 1 : 3); ++ch)
          keyed = keyed && sampleAt(c, x, y, ch) == sampleAt(c, 3, 4, ch);
        if (keyed) rgba[3] = 0;
      }
      // Opaque grey is pushed as one byte per pixel. Grey with a tRNS chunk does not come this
      // way, as it is expected as RGB.
      if (c.colorType == SPNG_COLOR_TYPE_GRAYSCALE && !wide && !c.trns) {
        pixels.push_back(static_cast<std::uint8_t>(rgba[0]));
        continue;
      }
      // The product is taken in unsigned, where even 65535 * 65535 still fits 32 bits. Division
      // binds tighter than the shift, so 16-bit values are premultiplied first and cut afterwards:
      // 0x8000 at alpha 0x8000 gives 16384, then 64.
      for (int ch = 0; ch < 3; ++ch)
        pixels.push_back(static_cast<std::uint8_t>(rgba[ch] * rgba[3] / top >> (wide ? 8 : 0)));
    }
  }
  const bool grey8 = c.colorType == SPNG_COLOR_TYPE_GRAYSCALE && !wide && !c.trns;
  out.picture =
      makePicture(grey8 ? Picture::Kind::kGray8 : Picture::Kind::kRgb8, std::move(pixels));
  return out;
}

using testing::kGrey;
using testing::kJpegKinds;
using testing::kPngKinds;
using testing::kRgb;
using testing::kRgba;

TEST(ImageDecodeTest, DecodesEveryPngKind) {
  // The checks sit in a lambda because a failed ASSERT only leaves the function it is in: one bad
  // kind ends its own check, and the loop goes on to the next.
  auto check = [](const PngCase& c) {
    const Expected want = makePng(c);
    const auto got = dataToImage(want.file, "png");
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->error) << got->error.text();
    EXPECT_EQ(got->picture.kind, want.picture.kind);
    EXPECT_EQ(got->picture.width, kW);
    EXPECT_EQ(got->picture.height, kH);
    ASSERT_EQ(got->picture.pixels.size(), want.picture.pixels.size());
    // Comparing inside EXPECT_TRUE keeps the pixel values out of the failure message.
    EXPECT_TRUE(got->picture.pixels == want.picture.pixels);
    // Pixel (0, 0) lies in the transparent left third. In RGBA at 8 bits its colour samples are 0,
    // 17 and 34, so it comes out black only if the colour was multiplied by alpha.
    if (hasAlphaChannel(c.colorType)) {
      EXPECT_EQ(std::string(got->picture.pixels.begin(), got->picture.pixels.begin() + 3),
                std::string(3, '\0'))
          << "a fully transparent pixel is not black";
    }
  };
  for (const PngCase& c : kPngKinds) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// ---- JPEG fixtures, compared with their source within a mean error.

Expected makeJpeg(J_COLOR_SPACE input, J_COLOR_SPACE stored, bool progressive, bool arithmetic) {
  JpegFixture f;
  f.width = kW;
  f.height = kH;
  f.input = input;
  f.stored = stored;
  f.progressive = progressive;
  f.arithmetic = arithmetic;
  std::vector<std::uint8_t> expected;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const int r = smooth(x, y, 0), g = smooth(x, y, 1), b = smooth(x, y, 2);
      // Grey uses the vertical ramp alone, and the same byte serves as both the input and the
      // expected pixel.
      if (input == JCS_GRAYSCALE) {
        f.samples.push_back(static_cast<std::uint8_t>(g));
        expected.push_back(static_cast<std::uint8_t>(g));
        continue;
      }
      expected.insert(expected.end(), {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                       static_cast<std::uint8_t>(b)});
      if (input == JCS_RGB) {
        // Reuses the three bytes just appended to expected, so the input and the reference cannot
        // differ.
        f.samples.insert(f.samples.end(), expected.end() - 3, expected.end());
        continue;
      }
      // Inverted CMYK, as Adobe stores it: k = max(r, g, b), and c*k/255 = r.
      const int k = std::max({r, g, b});
      // Adding k / 2 rounds to the nearest value, which keeps the way back close: r = 100 with k =
      // 200 gives 128, and 128 * 200 / 255 is 100 again. The test on k prevents a division by zero
      // for a black pixel.
      for (int v : {r, g, b})
        f.samples.push_back(static_cast<std::uint8_t>(k ? (v * 255 + k / 2) / k : 0));
      f.samples.push_back(static_cast<std::uint8_t>(k));
    }
  }
  Expected out;
  const Error err = writeJpegFixture(f, out.file);
  EXPECT_FALSE(err) << err.text();
  out.picture = makePicture(input == JCS_GRAYSCALE ? Picture::Kind::kGray8 : Picture::Kind::kRgb8,
                            std::move(expected));
  // JPEG is lossy, so the pixels cannot be compared exactly; an average difference below 3 of 255
  // levels counts as a match.
  out.maxMeanError = 3;
  return out;
}

TEST(ImageDecodeTest, DecodesEveryJpegKind) {
  auto check = [](const testing::JpegKind& c) {
    const Expected want = makeJpeg(c.input, c.stored, c.progressive, c.arithmetic);
    const auto got = dataToImage(want.file, "jpg");
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->error) << got->error.text();
    EXPECT_EQ(got->picture.kind, want.picture.kind);
    EXPECT_EQ(got->picture.width, kW);
    EXPECT_EQ(got->picture.height, kH);
    // Must hold before meanError runs, because that function indexes both pixel arrays by the
    // length of the first.
    ASSERT_EQ(got->picture.pixels.size(), want.picture.pixels.size());
    EXPECT_LT(meanError(got->picture, want.picture), want.maxMeanError);
  };
  for (const testing::JpegKind& c : kJpegKinds) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// ---- Choice by extension.

// dataToImage's result and what it printed on standard output (which is
// where test failures go too, so the capture ends before any check).
std::pair<std::optional<DecodeResult>, std::string> decodeCapturingStdout(
    std::string_view data, std::string_view extension) {
  // Starts before the decoder runs, so that whatever it prints is caught, and is destroyed on
  // return, before the caller makes its checks.
  testing::FdCapture capture;
  auto result = dataToImage(data, extension);
  return {std::move(result), capture.text()};
}

std::string pngFile() {
  return makePng({"rgb 8", SPNG_COLOR_TYPE_TRUECOLOR, 8, false, false}).file;
}
std::string jpegFile() { return makeJpeg(JCS_RGB, JCS_YCbCr, false, false).file; }

TEST(ImageDecodeTest, ChoosesTheDecoderByTheExactExtension) {
  const std::string png = pngFile(), jpeg = jpegFile();
  struct Case {
    const char* extension;
    const std::string* data;
    bool decoded;  // false: no decoder applies
  };
  // The data is a valid picture in every row, so a refusal can only come from the extension. The
  // match is on the whole string and is case-sensitive: a trailing space, a leading dot or a
  // capital letter leaves no decoder.
  const Case cases[] = {
      {"jpg", &jpeg, true},   {"jpeg", &jpeg, true},  {"png", &png, true},   {"JPG", &jpeg, false},
      {"JPEG", &jpeg, false}, {"Jpeg", &jpeg, false}, {"jpe", &jpeg, false}, {"jpg ", &jpeg, false},
      {".jpg", &jpeg, false}, {"PNG", &png, false},   {"Png", &png, false},  {"gif", &png, false},
      {"", &png, false},      {"png/x", &png, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("extension \"") + c.extension + "\"");
    const auto [got, printed] = decodeCapturingStdout(*c.data, c.extension);
    EXPECT_EQ(got.has_value(), c.decoded);
    if (got) {
      EXPECT_FALSE(got->error) << got->error.text();
      EXPECT_EQ(got->picture.width, kW);
    }
    EXPECT_EQ(printed, "");
  }
}

// ---- Damaged and mismatched files.

std::string cut(std::string data, double share) {
  return data.substr(0, static_cast<std::size_t>(data.size() * share));
}

// Writes the most significant byte first, as PNG stores its integers: 20000 becomes 00 00 4E 20.
// The four bytes must already exist, since the string is not extended.
void putBig32(std::string& data, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The CRC-32 that PNG uses, bit by bit: it starts from all ones, shifts right and is inverted at
// the end. Bytes are read as unsigned char because a negative char would be sign-extended and flip
// the upper bits of crc.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return ~crc;
}

// The offset of the data of the first chunk of `type` in a PNG file.
std::size_t pngChunkData(const std::string& png, std::string_view type) {
  // Starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the data and a
  // 4-byte CRC, hence the step of 12 + length: from IHDR at 8, with 13 bytes of data, to the next
  // chunk at 33.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length =
        static_cast<std::uint8_t>(png[at]) << 24 | static_cast<std::uint8_t>(png[at + 1]) << 16 |
        static_cast<std::uint8_t>(png[at + 2]) << 8 | static_cast<std::uint8_t>(png[at + 3]);
    if (png.compare(at + 4, 4, type) == 0) return at + 8;
    at += 12 + length;
  }
  ADD_FAILURE() << "no " << type << " chunk";
  return 0;
}

// `png` with the size in its header replaced, its pixel data left as it is.
std::string withPngSize(std::string png, std::uint32_t width, std::uint32_t height) {
  putBig32(png, 16, width);  // IHDR width and height, then its CRC over type and data
  putBig32(png, 20, height);
  // Comes after both size writes, since it covers them: 17 bytes from offset 12 are the type and
  // the 13 data bytes. With a stale CRC the decoder could fail on the checksum before it ever
  // looked at the size.
  putBig32(png, 29, crc32(std::string_view(png).substr(12, 17)));
  return png;
}

std::string hugePng() { return withPngSize(pngFile(), 20000, 20000); }

std::string pngWithBadCrc(std::string_view chunk) {
  std::string png = pngFile();
  if (chunk == "IDAT") {
    const std::size_t data = pngChunkData(png, "IDAT");
    // The length field occupies the 4 bytes from data - 8, and only its low 16 bits are read. That
    // is enough here, as the fixture's rows come to about 2.5 KB before compression.
    const std::uint32_t length =
        static_cast<std::uint8_t>(png[data - 6]) << 8 | static_cast<std::uint8_t>(png[data - 5]);
    png[data + length] ^= 0x20;  // in the CRC, so that the data still inflates
    return png;
  }
  // The lengths are passed explicitly because both literals contain zero bytes, at which a plain
  // string conversion would stop.
  std::string gama("\0\0\0\x04gAMA\0\0\xB1\x8F", 12);  // gamma 1/2.2
  gama += std::string("\0\0\0\0", 4);                  // and a wrong CRC
  return png.insert(33, gama);                         // right after IHDR
}

// `jpeg` with the size in its frame header (baseline or progressive)
// replaced, its scans left as they are.
std::string withJpegSize(std::string jpeg, int width, int height) {
  std::vector<JpegSegment> segments;
  EXPECT_FALSE(parseJpegSegments(jpeg, segments));
  for (const JpegSegment& s : segments) {
    if (s.marker != kJpegSof0 && s.marker != 0xC2) continue;
    const std::size_t at = s.offset + 5;  // after FF Cn, the length and the precision
    // A frame header stores the height before the width, each as a big-endian 16-bit number, so
    // neither may exceed 65535.
    jpeg[at] = static_cast<char>(height >> 8);
    jpeg[at + 1] = static_cast<char>(height & 0xFF);
    jpeg[at + 2] = static_cast<char>(width >> 8);
    jpeg[at + 3] = static_cast<char>(width & 0xFF);
  }
  return jpeg;
}

// A side of 60000 fits the 16-bit field and stays below 65500, the longest side libjpeg accepts.
std::string hugeJpeg() { return withJpegSize(jpegFile(), 60000, 60000); }

// A marker where the scan's entropy-coded data should go on.
std::string jpegWithScanCutByMarker() {
  std::string jpeg = jpegFile();
  std::vector<JpegSegment> segments;
  EXPECT_FALSE(parseJpegSegments(jpeg, segments));
  // The last segment is EOI and the one before it SOS. Its entropy-coded data begins after the 2
  // marker bytes, the 2 length bytes and the payload, which does not include the length.
  const std::size_t scanStart =
      segments[segments.size() - 2].offset + 2 + segments[segments.size() - 2].payload.size() + 2;
  const std::size_t at = scanStart + (jpeg.size() - scanStart) / 3;
  // FF D9 is the EOI marker. Placed a third of the way into the scan, it ends the data early while
  // the bytes after it are still there, unlike in the cases where the file is cut short.
  jpeg[at] = '\xFF';
  jpeg[at + 1] = '\xD9';
  return jpeg;
}

// Stray bytes between segments, as some cameras write, leave the picture
// whole: libjpeg only warns, and the file is served.
TEST(ImageDecodeTest, AcceptsStrayBytesBetweenJpegSegments) {
  const Expected want = makeJpeg(JCS_RGB, JCS_YCbCr, false, false);
  std::vector<JpegSegment> segments;
  ASSERT_FALSE(parseJpegSegments(want.file, segments));
  std::string file = want.file;
  // None of the three bytes is FF, so they cannot be taken for a marker. The explicit length keeps
  // the leading zero byte.
  file.insert(segments[segments.size() - 2].offset, std::string("\x00\x13\x37", 3));  // before SOS
  const std::optional<DecodeResult> got = dataToImage(file, "jpg");
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->error) << got->error.text();
  EXPECT_LT(meanError(got->picture, want.picture), want.maxMeanError);
}

TEST(ImageDecodeTest, ReportsDamagedFilesAsErrorsAndPrintsNothing) {
  const std::string jpeg = jpegFile(), png = pngFile();
  const std::string progressive = makeJpeg(JCS_RGB, JCS_YCbCr, true, false).file;
  const std::string interlaced =
      makePng({"", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, false, true}).file;
  struct Case {
    const char* name;
    std::string data;
    const char* extension;
    const char* mentions;  // a part of the error text that shows which check fired
  };
  // An empty mentions string is found in every text, so those rows check only the prefix and the
  // empty picture. The last 2 bytes of a JPEG are its EOI, and the last 12 of a PNG are its IEND,
  // a chunk without data.
  const Case cases[] = {
      {"empty jpeg", "", "jpg", ""},
      {"only SOI", "\xFF\xD8", "jpeg", ""},
      {"text as jpeg", "not a picture at all", "jpg", "Not a JPEG file"},
      {"jpeg cut inside the tables", jpeg.substr(0, 100), "jpg", ""},
      {"jpeg cut inside the scan", cut(jpeg, 0.6), "jpg", "Premature end"},
      {"jpeg without its final EOI", jpeg.substr(0, jpeg.size() - 2), "jpg", "Premature end"},
      {"progressive jpeg cut", cut(progressive, 0.6), "jpg", "Premature end"},
      {"jpeg scan cut by a marker", jpegWithScanCutByMarker(), "jpg",
       "premature end of data segment"},
      {"jpeg too large", hugeJpeg(), "jpg", "too large"},
      {"png data under jpg", png, "jpg", "Not a JPEG file"},
      {"empty png", "", "png", ""},
      {"png signature only", png.substr(0, 8), "png", ""},
      {"png with a wrong signature", "\x89PNX" + png.substr(4), "png", ""},
      {"png cut inside IDAT", cut(png, 0.6), "png", ""},
      {"png without its IEND", png.substr(0, png.size() - 12), "png", ""},
      {"interlaced png cut", cut(interlaced, 0.6), "png", ""},
      {"png with a wrong IDAT checksum", pngWithBadCrc("IDAT"), "png", "checksum"},
      {"png with a wrong ancillary checksum", pngWithBadCrc("gAMA"), "png", "checksum"},
      {"png too large", hugePng(), "png", "too large"},
      {"jpeg data under png", jpeg, "png", ""},
  };
  auto check = [](const Case& c) {
    const auto [got, printed] = decodeCapturingStdout(c.data, c.extension);
    // A damaged file must give a result that carries an error; an empty optional is kept for
    // extensions without a decoder.
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->error);
    const std::string prefix = c.extension[0] == 'p' ? "png: " : "jpeg: ";
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(got->error.text().rfind(prefix, 0), 0u) << got->error.text();
    EXPECT_NE(got->error.text().find(c.mentions), std::string::npos) << got->error.text();
    // On an error the picture must be empty, so rows decoded before the damage do not reach the
    // caller.
    EXPECT_EQ(got->picture.width, 0);
    EXPECT_EQ(got->picture.height, 0);
    EXPECT_TRUE(got->picture.pixels.empty());
    EXPECT_EQ(printed, "") << "printing is the caller's choice";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// ---- Transcoding row by row.

// The JPEG of dataToImage's whole picture, or "" when it cannot be made.
std::string wholePictureJpeg(std::string_view file, std::string_view extension) {
  // Both kinds of failure, no decoder and a decoding error, end in the same empty string, which
  // expectSameTranscode rejects before comparing.
  const auto decoded = dataToImage(file, extension);
  if (!decoded || decoded->error) return "";
  std::string out;
  const Error err = encodeJpeg(decoded->picture, [&](std::string_view b) {
    out.append(b);
    return true;
  });
  return err ? "" : out;
}

void expectSameTranscode(const std::string& file, std::string_view extension) {
  const std::string whole = wholePictureJpeg(file, extension);
  ASSERT_FALSE(whole.empty());
  std::string streamed;
  std::vector<std::size_t> pieces;
  const TranscodeResult got = transcodeToJpeg(file, extension, [&](std::string_view b) {
    streamed.append(b);
    pieces.push_back(b.size());
    return true;
  });
  EXPECT_EQ(got.status, TranscodeResult::Status::kDone) << got.error.text();
  EXPECT_TRUE(streamed == whole) << "streamed " << streamed.size() << " bytes, whole "
                                 << whole.size();
  // Every piece but the last must be exactly 4096 bytes. Writing the bound as i + 1 < size also
  // avoids the wrap-around of size - 1 when there are no pieces.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i], 4096u);
}

// Runs over the same kinds as the decoding tests, so a new kind added to either list is covered
// here as well.
TEST(TranscodeTest, StreamedTranscodeEqualsTheWholePictureTranscodeForEveryKind) {
  for (const PngCase& c : kPngKinds) {
    SCOPED_TRACE(std::string("png ") + c.name);
    expectSameTranscode(makePng(c).file, "png");
  }
  for (const testing::JpegKind& c : kJpegKinds) {
    SCOPED_TRACE(std::string("jpeg ") + c.name);
    expectSameTranscode(makeJpeg(c.input, c.stored, c.progressive, c.arithmetic).file, "jpeg");
  }
}

// Small files whose headers claim big pictures: each fails as soon as the
// data runs out, or is refused from its header when it could only be
// decoded whole, without a bitmap of the claimed size.
TEST(TranscodeTest, SmallFilesClaimingBigPicturesFailWithoutTheWholeBitmap) {
  using Status = TranscodeResult::Status;
  const std::string rgba16 = makePng({"", kRgba, 16, false, false}).file;
  const std::string interlaced = makePng({"", kRgba, 16, false, true}).file;
  const std::string progressive = makeJpeg(JCS_RGB, JCS_YCbCr, true, false).file;
  const std::string grey = makePng({"", kGrey, 8, false, false}).file;
  struct Case {
    const char* name;
    std::string data;
    const char* extension;
    Status status;
    const char* mentions;
  };
  // Several sizes are one step past a round limit: 4097x4096 for pictures decoded whole,
  // 16385x16384 for any PNG, 65501 for one side of a JPEG. The 65501x1 pictures have few pixels,
  // so only the side length can refuse them, and the status tells that from a decoding failure.
  const Case cases[] = {
      {"16-bit RGBA png of 16384x16384", withPngSize(rgba16, 16384, 16384), "png",
       Status::kUndecodable, "png: "},
      {"interlaced png of 4097x4096", withPngSize(interlaced, 4097, 4096), "png",
       Status::kUndecodable, "too large to decode whole"},
      {"interlaced png of 16384x16384", withPngSize(interlaced, 16384, 16384), "png",
       Status::kUndecodable, "too large to decode whole"},
      {"baseline jpeg of 16384x16384", withJpegSize(jpegFile(), 16384, 16384), "jpg",
       Status::kUndecodable, "jpeg: "},
      {"progressive jpeg of 4097x4096", withJpegSize(progressive, 4097, 4096), "jpg",
       Status::kUndecodable, "in several scans is too large"},
      {"png of 16385x16384", withPngSize(rgba16, 16385, 16384), "png", Status::kUndecodable,
       "too large"},
      {"png wider than JPEG allows", withPngSize(grey, 65501, 1), "png", Status::kUnencodable,
       "more than 65500 pixels wide or high"},
      {"png higher than JPEG allows", withPngSize(grey, 1, 65501), "png", Status::kUnencodable,
       "more than 65500 pixels wide or high"},
      {"no decoder", grey, "gif", Status::kNoDecoder, ""},
  };
  auto check = [](const Case& c) {
    std::size_t sent = 0;
    const TranscodeResult got = transcodeToJpeg(c.data, c.extension, [&](std::string_view b) {
      sent += b.size();
      return true;
    });
    EXPECT_EQ(got.status, c.status) << got.error.text();
    EXPECT_NE(got.error.text().find(c.mentions), std::string::npos) << got.error.text();
    // Only these two outcomes are known before any output. An undecodable file may run out of data
    // after some rows were already encoded and sent, so nothing is asked of its byte count.
    if (c.status == Status::kUnencodable || c.status == Status::kNoDecoder) {
      EXPECT_EQ(sent, 0u) << "refused before writing";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
}  // namespace tessaly
