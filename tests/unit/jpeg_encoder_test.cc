// Tests of the baseline JPEG encoder: the segments it writes, its streaming and its refusals.
#include "adapters/jpeg_encoder.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/image_operations.h"
#include "support/jpeg_markers.h"

namespace tessaly {
namespace {

// ITU-T T.81 Tables K.1 and K.2 in natural order, as the standard prints them.
const int kK1[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                     14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                     18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                     49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// The chrominance table. The tests expect it under table id 1, which the second and third
// components of a colour frame refer to.
const int kK2[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                     24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The DHT payload of one table: class and id byte, 16 counts, the symbols.
std::string huffmanPayload(int tableClass, int id, std::vector<int> bits, std::vector<int> values) {
  // The class takes the high four bits and the id the low four, so class 1 with id 1 gives 0x11.
  std::string out(1, static_cast<char>(tableClass << 4 | id));
  for (int b : bits) out.push_back(static_cast<char>(b));
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Yields 0 to n - 1. With n = 12 these are the symbols of both DC tables, whose counts also add up
// to 12.
std::vector<int> range(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// ITU-T T.81 Tables K.3 to K.6.
const std::string kK3 =
    huffmanPayload(0, 0, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, range(12));
// Differs from the luminance DC table in its id and counts only; the symbols are the same twelve
// in the same order.
const std::string kK4 =
    huffmanPayload(0, 1, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, range(12));
// The counts add up to 162, the number of symbols listed, so the payload is 1 + 16 + 162 = 179
// bytes long. Symbol order matters, because a decoder assigns the codes in that order.
const std::string kK5 = huffmanPayload(
    1, 0, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
     0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
     0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
     0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
     0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
     0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
     0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
     0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
     0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
     0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa});
const std::string kK6 = huffmanPayload(
    1, 1, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
     0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
     0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
     0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
     0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
     0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
     0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
     0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
     0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
     0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa});

// A quality-75 table as DQT stores it: each entry (e*50+50)/100 within
// 1..255, walked in zig-zag order along the anti-diagonals of the block.
std::vector<int> expectedQuantTable(const int* natural) {
  // The luminance table starts 16, 11, 12, 14, 12, 10 in zig-zag order, which scales to 8, 6, 6,
  // 7, 6, 5.
  std::vector<int> out;
  for (int s = 0; s < 15; ++s) {
    for (int k = 0; k < 8; ++k) {
      // Row and column add up to s on each anti-diagonal. Even ones run upwards from the lower
      // left, odd ones downwards from the upper right: s = 1 visits (0,1) and then (1,0), s = 2
      // visits (2,0), (1,1) and (0,2).
      const int row = s % 2 == 0 ? std::min(s, 7) - k : std::max(0, s - 7) + k;
      const int col = s - row;
      // Only the middle diagonal has eight cells. On the shorter ones the later steps leave the
      // block, as with s = 0 and k = 1, where the row is -1.
      if (row < 0 || row > 7 || col < 0 || col > 7) continue;
      // Integer division after adding 50 rounds to nearest: 11 gives 600 / 100 = 6 and 99 gives
      // 5000 / 100 = 50.
      out.push_back(std::clamp((natural[row * 8 + col] * 50 + 50) / 100, 1, 255));
    }
  }
  return out;
}

// Smooth shading with a little texture, as photos have.
Picture makePicture(Picture::Kind kind, int width, int height) {
  Picture p;
  p.kind = kind;
  p.width = width;
  p.height = height;
  const int channels = kind == Picture::Kind::kGray8 ? 1 : 3;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // The ramp rises by 150 across and 50 down, with each channel 30 above the one before. The
        // lower bound of 1 on the divisors keeps pictures one pixel wide or high from dividing by
        // zero.
        const int base =
            x * 150 / std::max(1, width - 1) + y * 50 / std::max(1, height - 1) + c * 30;
        // The texture adds -2 to 2, so values can leave the byte range at both ends: the first
        // sample is 0 - 2, stored as 0, and the last corner of the third channel has a base of
        // 260, stored as 255.
        p.pixels.push_back(
            static_cast<std::uint8_t>(std::clamp(base + ((x * 7 + y * 13 + c) % 5) - 2, 0, 255)));
      }
    }
  }
  return p;
}

// After a failure the bytes hold whatever reached the sink before it, so tests look at the error
// first.
struct Encoded {
  Error error;
  std::string bytes;
  std::vector<std::size_t> pieces;  // sizes handed to the sink, in order
};

Encoded encode(const Picture& picture) {
  Encoded out;
  // The sink copies each piece during the call, so nothing here relies on the view staying valid
  // afterwards. Returning true asks the encoder to go on.
  out.error = encodeJpeg(picture, [&](std::string_view piece) {
    out.bytes.append(piece);
    out.pieces.push_back(piece.size());
    return true;
  });
  return out;
}

std::string hex(std::uint8_t marker) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", marker);
  return buf;
}

TEST(JpegEncoderTest, WritesBaselineSegmentsWithStandardTables) {
  struct Case {
    const char* name;
    Picture::Kind kind;
    int width, height;
  };
  // 33 by 17 is one pixel more than whole 16 by 16 units in each direction, so the right and
  // bottom edges need padding; 32 by 16 needs none.
  const Case cases[] = {
      {"grey", Picture::Kind::kGray8, 33, 17},
      {"colour", Picture::Kind::kRgb8, 33, 17},
      {"colour of whole blocks", Picture::Kind::kRgb8, 32, 16},
      {"one colour pixel", Picture::Kind::kRgb8, 1, 1},
      {"one grey pixel", Picture::Kind::kGray8, 1, 1},
  };
  // A fatal assertion returns from the function it stands in. Inside this lambda it ends one case
  // only, and the loop below goes on to the next.
  auto check = [](const Case& c) {
    const bool grey = c.kind == Picture::Kind::kGray8;
    const Encoded out = encode(makePicture(c.kind, c.width, c.height));
    ASSERT_FALSE(out.error) << out.error.text();
    ASSERT_GE(out.bytes.size(), 3u);
    // The start-of-image marker, followed by the 0xFF that opens the next marker.
    EXPECT_EQ(out.bytes.substr(0, 3), "\xFF\xD8\xFF");

    std::vector<JpegSegment> segments;
    const Error parsed = parseJpegSegments(out.bytes, segments);
    ASSERT_FALSE(parsed) << parsed.text();
    // An end marker is two bytes with no payload, so the last segment has to end exactly where the
    // data ends.
    EXPECT_EQ(segments.back().offset + 2, out.bytes.size()) << "data after EOI";

    // The marker sequence, with runs of DQT and DHT folded into one letter.
    std::string order;
    std::map<int, std::vector<int>> quant;  // table id -> entries as stored
    std::vector<std::string> huffman;       // one payload a table, in order
    JpegFrame frame;
    std::string scan;
    for (const JpegSegment& s : segments) {
      std::string letter;
      switch (s.marker) {
        case kJpegSoi: letter = "I"; break;
        case kJpegEoi: letter = "E"; break;
        case kJpegSof0:
          letter = "F";
          {
            const Error e = parseJpegFrame(s.payload, frame);
            EXPECT_FALSE(e) << e.text();
          }
          break;
        case kJpegSos:
          letter = "S";
          scan = s.payload;
          break;
        case kJpegDqt:
          letter = "Q";
          // One segment may carry several tables. With 8-bit entries each takes 65 bytes, one for
          // precision and id and 64 for the entries, so two tables in one segment make 130.
          for (std::size_t i = 0; i + 65 <= s.payload.size(); i += 65) {
            EXPECT_EQ(s.payload[i] >> 4, 0) << "16-bit table";
            std::vector<int> entries;
            // The cast below matters where char is signed: an entry above 127 would otherwise be
            // read as negative.
            for (int k = 1; k <= 64; ++k)
              entries.push_back(static_cast<std::uint8_t>(s.payload[i + k]));
            quant[s.payload[i] & 15] = entries;
          }
          // The loop passes over a tail shorter than a table, so the remainder is checked
          // separately.
          EXPECT_EQ(s.payload.size() % 65, 0u);
          break;
        case kJpegDht:
          letter = "H";
          // These tables vary in length, so each step must add up the 16 counts before it knows
          // where the next table starts. The luminance DC table takes 17 + 12 = 29 bytes.
          for (std::size_t i = 0; i + 17 <= s.payload.size();) {
            std::size_t count = 0;
            for (int k = 1; k <= 16; ++k) count += static_cast<std::uint8_t>(s.payload[i + k]);
            huffman.push_back(s.payload.substr(i, 17 + count));
            i += 17 + count;
          }
          break;
        default: letter = "<" + hex(s.marker) + ">";
      }
      // A letter is dropped only if it repeats the last one and is Q or H. Two DQT segments in a
      // row give one Q, but two scans would give SS, and tables split around another segment would
      // show up twice.
      if (order.empty() || letter != order.substr(order.size() - 1) ||
          (letter != "Q" && letter != "H")) {
        order += letter;
      }
    }
    // Any application or comment segment would break this match: an APP0 after the start would
    // read I<E0>QFHSE.
    EXPECT_EQ(order, "IQFHSE") << "I SOI, Q DQT, F SOF0, H DHT, S SOS, E EOI; <xx> any other";

    // Indexing the map creates an empty entry for a missing id, which then fails the comparison.
    // Since ids 0 and 1 exist after these two lines, a size of 2 means that no other id was
    // written. Grey pictures are expected to carry both tables as well.
    EXPECT_EQ(quant[0], expectedQuantTable(kK1));
    EXPECT_EQ(quant[1], expectedQuantTable(kK2));
    EXPECT_EQ(quant.size(), 2u);

    EXPECT_EQ(frame.precision, 8);
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
    if (grey) {
      ASSERT_EQ(frame.components.size(), 1u);
      EXPECT_EQ(frame.components[0].sampling, 0x11);
      EXPECT_EQ(frame.components[0].quantTable, 0);
      // A grey file defines only the DC and AC tables with id 0, in that order.
      EXPECT_EQ(huffman, (std::vector<std::string>{kK3, kK5}));
      // One component, number 1, using DC and AC table 0, then coefficients 0 to 63 (0x3F) without
      // successive approximation. The explicit length is needed because the text contains zero
      // bytes, which would otherwise end it early.
      EXPECT_EQ(scan, std::string("\x01\x01\x00\x00\x3F\x00", 6));
    } else {
      ASSERT_EQ(frame.components.size(), 3u);
      // 0x22 against 0x11 means the first component has twice the samples of the other two in each
      // direction, so the colour components are stored at half width and half height.
      const int sampling[] = {0x22, 0x11, 0x11}, table[] = {0, 1, 1};
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(frame.components[k].sampling, sampling[k]) << "component " << k;
        EXPECT_EQ(frame.components[k].quantTable, table[k]) << "component " << k;
      }
      // The order is by table id: DC and AC for id 0, then DC and AC for id 1.
      EXPECT_EQ(huffman, (std::vector<std::string>{kK3, kK5, kK4, kK6}));
      // Three components, each a number and a table byte: component 1 uses tables 0 (0x00),
      // components 2 and 3 use tables 1 (0x11).
      EXPECT_EQ(scan, std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 10));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(JpegEncoderTest, StreamsFullBuffersAsTheyFill) {
  Picture picture = makePicture(Picture::Kind::kRgb8, 400, 300);
  std::uint32_t noise = 12345;  // texture the encoder cannot squeeze into one buffer
  for (std::uint8_t& v : picture.pixels) {
    // Unsigned arithmetic wraps around by definition, so the sequence is the same on each run and
    // platform. The top eight bits are mixed into the sample.
    noise = noise * 1103515245 + 12345;
    v = static_cast<std::uint8_t>(v ^ (noise >> 24));
  }
  const Encoded out = encode(picture);
  ASSERT_FALSE(out.error) << out.error.text();
  ASSERT_GT(out.pieces.size(), 2u);
  // Each piece but the last must be a full buffer of 4096 bytes. The last may be full too, but
  // must not be empty.
  for (std::size_t i = 0; i + 1 < out.pieces.size(); ++i)
    EXPECT_EQ(out.pieces[i], 4096u) << "piece " << i;
  EXPECT_GE(out.pieces.back(), 1u);
  EXPECT_LE(out.pieces.back(), 4096u);
  std::vector<JpegSegment> segments;
  // Parsing the joined pieces shows that no marker was damaged where one buffer ends and the next
  // begins.
  EXPECT_FALSE(parseJpegSegments(out.bytes, segments));
}

TEST(JpegEncoderTest, RefusesPicturesItCannotWriteBeforeWritingAnything) {
  struct Case {
    const char* name;
    Picture::Kind kind;
    int width, height;
    long pixelBytes;  // -1: the right size
  };
  // The frame header stores each side in 16 bits, so 65536 cannot be written. A 4 by 4 colour
  // picture needs 48 bytes: 47 is one short, and 16 would only do for grey.
  const Case cases[] = {
      {"65536 wide", Picture::Kind::kGray8, 65536, 1, -1},
      {"65536 high", Picture::Kind::kGray8, 1, 65536, -1},
      {"65536 wide in colour", Picture::Kind::kRgb8, 65536, 1, -1},
      // libjpeg's own bound lies a little under what the format can state.
      {"65501 wide", Picture::Kind::kGray8, 65501, 1, -1},
      {"65501 high", Picture::Kind::kGray8, 1, 65501, -1},
      {"65501 high in colour", Picture::Kind::kRgb8, 2, 65501, -1},
      {"empty", Picture::Kind::kRgb8, 0, 0, 0},
      {"no rows", Picture::Kind::kRgb8, 5, 0, 0},
      {"negative width", Picture::Kind::kGray8, -1, 4, 0},
      {"pixel buffer too short", Picture::Kind::kRgb8, 4, 4, 47},
      {"pixel buffer of grey size for colour", Picture::Kind::kRgb8, 4, 4, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p;
    p.kind = c.kind;
    p.width = c.width;
    p.height = c.height;
    const long channels = c.kind == Picture::Kind::kGray8 ? 1 : 3;
    // The cases with an empty or negative side state 0 bytes outright, so a negative product never
    // reaches resize, where it would turn into a huge unsigned size.
    p.pixels.resize(c.pixelBytes >= 0 ? c.pixelBytes : long{c.width} * c.height * channels);
    int calls = 0;
    // This sink accepts everything, so an error can only come from the encoder's own checks.
    const Error err = encodeJpeg(p, [&](std::string_view) { return ++calls, true; });
    EXPECT_TRUE(err);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(err.text().rfind("jpeg: ", 0), 0u) << err.text();
    EXPECT_EQ(calls, 0);
  }
}

TEST(JpegEncoderTest, EncodesPicturesUpToTheSideLimit) {
  struct Case {
    const char* name;
    Picture::Kind kind;
    int width, height;
  };
  const Case cases[] = {
      {"as wide as allowed", Picture::Kind::kGray8, kMaxJpegSide, 1},
      {"as high as allowed", Picture::Kind::kGray8, 1, kMaxJpegSide},
      {"as wide as allowed in colour", Picture::Kind::kRgb8, kMaxJpegSide, 2},
  };
  auto check = [](const Case& c) {
    Picture p;
    p.kind = c.kind;
    p.width = c.width;
    p.height = c.height;
    // A flat fill is enough, since only the sides read back from the frame header are compared.
    // The cast comes first so that the product is computed in size_t.
    p.pixels.assign(static_cast<std::size_t>(c.width) * c.height * channelsOf(c.kind), 77);
    const Encoded out = encode(p);
    ASSERT_FALSE(out.error) << out.error.text();
    std::vector<JpegSegment> segments;
    ASSERT_FALSE(parseJpegSegments(out.bytes, segments));
    for (const JpegSegment& s : segments) {
      if (s.marker != kJpegSof0) continue;
      JpegFrame frame;
      ASSERT_FALSE(parseJpegFrame(s.payload, frame));
      EXPECT_EQ(frame.width, c.width);
      EXPECT_EQ(frame.height, c.height);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// Rows from a picture, handed out by a source that may fail at one call.
class FailingRows : public RowSource {
 public:
  FailingRows(const Picture& picture, int failOnCall) : rows_(picture), failOnCall_(failOnCall) {}
  Picture::Kind kind() const override { return rows_.kind(); }
  int width() const override { return rows_.width(); }
  int height() const override { return rows_.height(); }
  Error nextRows(int count, const std::uint8_t*& rows) override {
    // The call is recorded before it may fail, so a failing call is counted too. This also makes
    // the count at least 1 below, which is why a failOnCall of 0 never matches.
    counts.push_back(count);
    // The prefix differs from the encoder's own "jpeg: ", so the test can tell an error passed on
    // unchanged from one the encoder worded itself.
    if (static_cast<int>(counts.size()) == failOnCall_) return Error::Of("png: source gave up");
    return rows_.nextRows(count, rows);
  }
  std::vector<int> counts;  // rows asked for, call by call

 private:
  PictureRows rows_;
  int failOnCall_;
};

TEST(JpegEncoderTest, EncodesRowSourcesAsItEncodesPicturesAndPassesTheirErrorsOn) {
  struct Case {
    const char* name;
    Picture::Kind kind;
    int width, height;
    int failOnCall;  // 0: never
  };
  // 37 rows arrive as 16, 16 and 5, so the third call is the last one; 32 rows are exactly two
  // batches.
  const Case cases[] = {
      {"grey, rows of a partial last batch", Picture::Kind::kGray8, 45, 37, 0},
      {"colour, rows of a partial last batch", Picture::Kind::kRgb8, 45, 37, 0},
      {"colour of whole batches", Picture::Kind::kRgb8, 20, 32, 0},
      {"one row", Picture::Kind::kRgb8, 9, 1, 0},
      {"fails on the first rows", Picture::Kind::kRgb8, 45, 37, 1},
      {"fails on the last rows", Picture::Kind::kGray8, 45, 37, 3},
  };
  auto check = [](const Case& c) {
    const Picture picture = makePicture(c.kind, c.width, c.height);
    FailingRows rows(picture, c.failOnCall);
    std::string bytes;
    const Error err = encodeJpeg(rows, [&](std::string_view b) {
      bytes.append(b);
      return true;
    });
    std::vector<int> wantCounts;
    // The encoder is expected to ask for 16 rows at a time and for just the remainder at the end,
    // never for rows beyond the height.
    for (int left = c.height; left > 0; left -= 16) wantCounts.push_back(std::min(left, 16));
    if (c.failOnCall > 0) {
      EXPECT_TRUE(err);
      EXPECT_EQ(err.text(), "png: source gave up");
      // Cuts the list after the failing call: failing on call 1 leaves just 16, failing on call 3
      // leaves 16, 16, 5. A further request after the error would make the lists differ.
      wantCounts.resize(c.failOnCall);
    } else {
      EXPECT_FALSE(err) << err.text();
      // Comparing inside EXPECT_TRUE keeps the binary data out of the failure message.
      EXPECT_TRUE(bytes == encode(picture).bytes) << "bytes differ from the whole-picture encoding";
    }
    EXPECT_EQ(rows.counts, wantCounts);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(JpegEncoderTest, StopsWhenTheSinkGivesUp) {
  // Large enough for several buffers, so that stopping early is visible.
  Picture picture = makePicture(Picture::Kind::kRgb8, 400, 300);
  std::uint32_t noise = 99;
  for (std::uint8_t& v : picture.pixels)
    v = static_cast<std::uint8_t>(v ^ ((noise = noise * 69069 + 1) >> 24));
  struct Case {
    const char* name;
    int failOnCall;  // 1-based
    bool throws;
  };
  const Case cases[] = {{"refuses the first piece", 1, false},
                        {"refuses the second piece", 2, false},
                        {"throws on the first piece", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const Error err = encodeJpeg(picture, [&](std::string_view) {
      // Calls before the chosen one are accepted; from that one on the sink refuses or throws.
      // With failOnCall 2 the first call returns true and the second false.
      if (++calls < c.failOnCall) return true;
      if (c.throws) throw std::runtime_error("gone");
      return false;
    });
    // A thrown exception has to come back as an ordinary error as well; one that escaped the
    // encoder would fail the test here.
    EXPECT_TRUE(err);
    EXPECT_EQ(err.text().rfind("jpeg: ", 0), 0u) << err.text();
    // The count must match exactly: flushing a last buffer after the refusal would add a call.
    EXPECT_EQ(calls, c.failOnCall) << "the encoder went on after the sink gave up";
  }
}

TEST(JpegEncoderTest, DecodesBackCloseToTheSourceAndIsRepeatable) {
  struct Case {
    const char* name;
    Picture::Kind kind;
    int width, height;
  };
  const Case cases[] = {{"grey", Picture::Kind::kGray8, 45, 31},
                        {"colour", Picture::Kind::kRgb8, 45, 31}};
  auto check = [](const Case& c) {
    const Picture source = makePicture(c.kind, c.width, c.height);
    const Encoded out = encode(source);
    ASSERT_FALSE(out.error) << out.error.text();
    // The same picture must give the same bytes, so nothing that varies between calls may enter
    // the output.
    EXPECT_EQ(encode(source).bytes, out.bytes) << "a second encoding differs";
    const std::optional<DecodeResult> decoded = dataToImage(out.bytes, "jpg");
    ASSERT_TRUE(decoded);
    ASSERT_FALSE(decoded->error) << decoded->error.text();
    const Picture& back = decoded->picture;
    EXPECT_EQ(back.kind, c.kind);
    EXPECT_EQ(back.width, c.width);
    EXPECT_EQ(back.height, c.height);
    // Fatal, because the loop below indexes both buffers with the length of the source.
    ASSERT_EQ(back.pixels.size(), source.pixels.size());
    double total = 0;
    for (std::size_t i = 0; i < source.pixels.size(); ++i)
      total += std::abs(source.pixels[i] - back.pixels[i]);
    // JPEG loses detail, so the mean difference per sample is bounded instead of asking for
    // equality. The grey case has 45 * 31 = 1395 samples, so its differences must add up to less
    // than 4185.
    EXPECT_LT(total / source.pixels.size(), 3.0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
}  // namespace tessaly
