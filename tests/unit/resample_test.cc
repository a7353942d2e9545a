// Pictures scaled to fit a side: the sizes, the area averages, and JPEG files decoded at a reduced
// DCT scale on the way.
#include "adapters/resample.h"

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "adapters/image_operations.h"
#include "adapters/png_encoder.h"
#include "support/jpeg_fixtures.h"

namespace tessaly {
namespace {

Picture picture(Picture::Kind kind, int width, int height, std::vector<std::uint8_t> pixels) {
  return Picture{.kind = kind, .width = width, .height = height, .pixels = std::move(pixels)};
}

// Pulls the scaled rows through to a complete picture. readAllRows returns an error that tests
// false on success, hence EXPECT_FALSE.
Picture scaled(const Picture& in, PictureSize size) {
  std::unique_ptr<RowSource> rows = areaScaledRows(std::make_unique<PictureRows>(in), size);
  Picture out;
  EXPECT_FALSE(readAllRows(*rows, out));
  return out;
}

// Smooth shading with edges, in colour.
std::vector<std::uint8_t> scene(int w, int h) {
  // The cast comes first so that the whole product is worked out in size_t and not in int.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      // A disc about the centre with a radius of a third of the height. At 1080 high, h * h / 9 is
      // 129600, the square of 360.
      const bool disc = (x - w / 2) * (x - w / 2) + (y - h / 2) * (y - h / 2) < h * h / 9;
      // Outside the disc red climbs from 40 at the left edge to 189 in the last column of a
      // picture 1920 wide; the division comes last, or x / w would be 0 throughout.
      p[0] = static_cast<std::uint8_t>(disc ? 220 : 40 + 150 * x / w);
      p[1] = static_cast<std::uint8_t>(disc ? 180 : 60 + 120 * y / h);
      // Blue is a chequerboard of 40-pixel squares that ignores the disc, so hard edges cover the
      // whole picture.
      p[2] = static_cast<std::uint8_t>((x / 40 + y / 40) % 2 ? 200 : 30);
    }
  }
  return px;
}

// The average absolute difference per sample: {10, 20} against {13, 19} gives (3 + 1) / 2 = 2.
// Pictures of different sizes fail the check, and the loop then stops at the end of the shorter
// one.
double meanError(const Picture& a, const Picture& b) {
  EXPECT_EQ(a.pixels.size(), b.pixels.size());
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
    sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  }
  // Two empty pictures count as equal; dividing would give 0 / 0.
  return a.pixels.empty() ? 0 : sum / a.pixels.size();
}

TEST(FitWithin, ScalesTheLongerSideToTheLimitAndKeepsTheShape) {
  struct Case {
    int width, height, maxSide;
    PictureSize want;
  };
  // The shorter side is rounded to the nearest pixel but never to nothing: 100 * 100 / 333 is
  // 30.03 and gives 30, while 3 * 16 / 5000 is under 0.01 and still gives 1. A picture that
  // already fits is not enlarged, and a limit of 0 means no limit.
  const Case cases[] = {
      {1920, 1080, 320, {320, 180}}, {1080, 1920, 320, {180, 320}}, {640, 480, 320, {320, 240}},
      {300, 200, 320, {300, 200}},   {320, 320, 320, {320, 320}},   {1920, 1080, 0, {1920, 1080}},
      {5000, 3, 16, {16, 1}},        {333, 100, 100, {100, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " in " +
                 std::to_string(c.maxSide));
    EXPECT_EQ(fitWithin(c.width, c.height, c.maxSide), c.want);
  }
}

TEST(AreaScaledRows, EachSampleIsTheMeanOfTheAreaUnderIt) {
  struct Case {
    const char* name;
    Picture in;
    PictureSize size;
    std::vector<std::uint8_t> want;
  };
  // In the first case the left block is (0 + 10 + 20 + 30) / 4 = 15. In the second an output
  // column covers one and a half input columns, so the left one is (0 + 90 / 2) / 1.5 = 30 and the
  // right one (90 / 2 + 180) / 1.5 = 150. Colour channels are averaged apart: red is (0 + 90 + 3)
  // / 3 = 31.
  const Case cases[] = {
      {"2x2 blocks",
       picture(Picture::Kind::kGray8, 4, 2, {0, 10, 100, 200, 20, 30, 0, 100}),
       {2, 1},
       {15, 100}},
      // Three columns into two: the middle one is shared half and half.
      {"a partly covered column",
       picture(Picture::Kind::kGray8, 3, 1, {0, 90, 180}),
       {2, 1},
       {30, 150}},
      {"rgb rows into one",
       picture(Picture::Kind::kRgb8, 1, 3, {0, 30, 60, 90, 120, 150, 3, 3, 3}),
       {1, 1},
       {31, 51, 71}},
      {"the same size", picture(Picture::Kind::kGray8, 2, 1, {7, 9}), {2, 1}, {7, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture out = scaled(c.in, c.size);
    EXPECT_EQ(out.kind, c.in.kind);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((PictureSize{out.width, out.height}), c.size);
    EXPECT_EQ(out.pixels, c.want);
  }
}

TEST(ImageRowsWithAMaxSide, FilesComeScaledToFitAndJpegIsDecodedSmallerOnTheWay) {
  constexpr int kW = 1920, kH = 1080;
  const Picture full = picture(Picture::Kind::kRgb8, kW, kH, scene(kW, kH));
  JpegFixture f{.width = kW, .height = kH, .quality = 95, .samples = full.pixels};
  std::string jpeg;
  ASSERT_FALSE(writeJpegFixture(f, jpeg));
  PngImage png{.width = kW, .height = kH};
  png.samples = full.pixels;
  std::string pngFile;
  ASSERT_FALSE(encodePng(png, pngFile));
  struct Case {
    const char* name;
    // A reference, so the rows share the two encoded files; both strings are declared before the
    // table and outlive it.
    const std::string& data;
    const char* extension;
    int maxSide;
    PictureSize want;
  };
  // 240 is 1920 / 8, so that case needs no further change of width after a one-eighth decode. At
  // 1000 the height works out at 562.5 and rounds up to 563. The PNG row goes through the same
  // check without a DCT to scale by.
  const Case cases[] = {
      {"jpeg at 320", jpeg, "jpg", 320, {320, 180}},
      {"jpeg at an exact eighth", jpeg, "jpeg", 240, {240, 135}},
      {"jpeg at 1000", jpeg, "jpg", 1000, {1000, 563}},
      {"png at 320", pngFile, "png", 320, {320, 180}},
      {"jpeg that fits", jpeg, "jpg", 1920, {1920, 1080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RowSource> rows;
    std::optional<Error> opened = imageRows(c.data, c.extension, rows, c.maxSide);
    // Two things must hold: imageRows gave an answer at all, and the error in it is empty. ASSERT
    // stops the test before rows is dereferenced without a source behind it.
    ASSERT_TRUE(opened && !*opened);
    Picture got;
    ASSERT_FALSE(readAllRows(*rows, got));
    EXPECT_EQ((PictureSize{got.width, got.height}), c.want);
    // Close to the full picture averaged down: the reduced inverse DCT
    // costs a little sharpness, not the picture.
    EXPECT_LT(meanError(got, scaled(full, c.want)), 3.0);
  }
  // Damage at the end is still found when the file is read scaled.
  std::unique_ptr<RowSource> rows;
  // A JPEG file ends with a two-byte end-of-image marker, so this cut removes the marker and
  // leaves the picture data before it.
  const std::string cut = jpeg.substr(0, jpeg.size() - 2);
  std::optional<Error> opened = imageRows(cut, "jpg", rows, 320);
  // Opening succeeds in spite of the cut. The error comes from readAllRows, so a caller has to
  // check the reading as well as the opening.
  ASSERT_TRUE(opened && !*opened);
  Picture got;
  EXPECT_TRUE(readAllRows(*rows, got));
}

}  // namespace
}  // namespace tessaly
