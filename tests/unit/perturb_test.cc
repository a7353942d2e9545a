// Perturbed serves of one picture: all different, all close to the plain transcode.
#include "captcha/perturb.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spng.h>

#include "adapters/image_operations.h"
#include "adapters/png_encoder.h"
#include "captcha/decoded_cache.h"
#include "captcha/options.h"
#include "captcha/pictures.h"
#include "support/capture.h"
#include "support/memory_store.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

// A picture with what photographs have: smooth shading, edges and fine texture.
std::string scenePng(std::uint32_t w, std::uint32_t h) {
  PngImage img{.width = w, .height = h, .colorType = SPNG_COLOR_TYPE_TRUECOLOR};
  img.samples.resize(size_t{w} * h * 3);
  // The fixed seed makes two calls with the same size draw the same picture, so a test can rebuild
  // the fixture's scene.
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The grain is taken
      // from the top three bits because the low bits of such a generator repeat after short
      // cycles.
      seed = seed * 1664525 + 1013904223;
      // The top three bits give 0 to 7, so the grain runs from -4 to 3.
      int grain = static_cast<int>(seed >> 29) - 4;  // film-like grain, the same in each channel
      double dx = x - w * 0.55, dy = y - h * 0.5;
      // Inside an ellipse centred at (0.55w, 0.5h). At 160x120 the divisors are 2048 and 1440, so
      // it reaches about 45 pixels sideways and 38 up and down.
      bool body = dx * dx / (w * w * 0.08) + dy * dy / (h * h * 0.1) < 1;
      // The whole-number divisions cut the body into tiles 9 wide and 7 high. Every third tile
      // along a row is dark, and the pattern moves on by one tile per tile row, which gives hard
      // edges in slanting lines.
      bool spot = body && ((x / 9 + y / 7) % 3 == 0);
      int r = body ? (spot ? 60 : 200) : 90 + static_cast<int>(60.0 * y / h);
      int g = body ? (spot ? 45 : 150) : 140 + static_cast<int>(40.0 * x / w);
      int b = body ? (spot ? 30 : 70) : 80;
      std::uint8_t* p = &img.samples[(size_t{y} * w + x) * 3];
      // With the colours above, the sums run from 26 to 203. The clamp starts to matter if those
      // colours or the grain are widened.
      p[0] = static_cast<std::uint8_t>(std::clamp(r + grain, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(g + grain, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(b + grain, 0, 255));
    }
  }
  std::string out;
  EXPECT_FALSE(encodePng(img, out));
  return out;
}

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// A `width` x `height` RGB PNG of soft bands, written a row at a time so
// that no bitmap of it is made: at 16384x16384 it compresses to about 1 MB.
std::string bandsPng(int width, int height) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_ihdr ihdr{static_cast<std::uint32_t>(width),
                 static_cast<std::uint32_t>(height),
                 8,
                 SPNG_COLOR_TYPE_TRUECOLOR,
                 0,
                 0,
                 SPNG_INTERLACE_NONE};
  EXPECT_EQ(spng_set_ihdr(ctx.get(), &ihdr), 0);
  // The null image together with the progressive flag only starts the encode; the pixels follow
  // through spng_encode_row. The finalize flag has the closing chunks written after the last row,
  // so no further call is needed to end the file.
  EXPECT_EQ(spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                              SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE),
            0);
  // One row is reused for the whole picture: 49152 bytes at a width of 16384.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    // The division gives 0 to 7, so there are eight bands, going from 64 to 176 in steps of 16.
    const std::uint8_t band = static_cast<std::uint8_t>(64 + (y * 8 / height) * 16);
    for (int x = 0; x < width; ++x) {
      row[3 * x] = band;
      row[3 * x + 1] = static_cast<std::uint8_t>(255 - band);
      row[3 * x + 2] = static_cast<std::uint8_t>(x < width / 2 ? 40 : 200);
    }
    const int ret = spng_encode_row(ctx.get(), row.data(), row.size());
    // The last row reports SPNG_EOI instead of 0, so both count as success.
    EXPECT_TRUE(ret == 0 || ret == SPNG_EOI) << spng_strerror(ret);
  }
  std::size_t length = 0;
  int err = 0;
  void* file = spng_get_png_buffer(ctx.get(), &length, &err);
  EXPECT_NE(file, nullptr) << spng_strerror(err);
  std::string out(static_cast<const char*>(file), length);
  // The buffer from spng_get_png_buffer belongs to the caller and came from malloc. The context's
  // deleter does not release it, hence the copy into `out` and the free here.
  std::free(file);
  return out;
}

Picture decodeJpeg(const std::string& bytes) {
  std::optional<DecodeResult> d = dataToImage(bytes, "jpg");
  EXPECT_TRUE(d && !d->error);
  // A failed decode marks the test as failed but does not stop it. With no result at all, the
  // caller goes on with a default Picture.
  return d ? d->picture : Picture{};
}

// `picture` perturbed whole, through the rows the encoder would read.
void perturbWhole(Picture& picture, std::mt19937_64& random) {
  PictureRows whole(picture);
  std::unique_ptr<RowSource> perturbed = perturbRows(whole, random);
  // The rows are gathered in a separate picture, and `picture` is replaced once they have all been
  // read. If the read fails, the ASSERT leaves this function only: the caller carries on with its
  // picture not replaced.
  Picture out;
  ASSERT_FALSE(readAllRows(*perturbed, out));
  picture = std::move(out);
}

// The PSNR of `serve` against `plain`, with serve's (0,0) laid on plain's
// (dx,dy), over the part they share, every `step`-th row and column.
double psnrAt(const Picture& serve, const Picture& plain, int dx, int dy, int step = 1) {
  const int c = serve.kind == Picture::Kind::kRgb8 ? 3 : 1;
  double sum = 0;
  size_t n = 0;
  for (int y = 0; y < serve.height; y += step) {
    // A shift pushes some of serve's rows and columns outside plain. With dy = -4, rows 0 to 3
    // have no partner and are skipped, so they count neither in the sum nor in n.
    int py = y + dy;
    if (py < 0 || py >= plain.height) continue;
    for (int x = 0; x < serve.width; x += step) {
      int px = x + dx;
      if (px < 0 || px >= plain.width) continue;
      for (int k = 0; k < c; ++k) {
        double d = double(serve.pixels[(size_t(y) * serve.width + x) * c + k]) -
                   plain.pixels[(size_t(py) * plain.width + px) * c + k];
        sum += d * d;
        ++n;
      }
    }
  }
  // No shared pixels scores 0, the lowest result there is, so such a shift cannot win over one
  // that matches.
  if (n == 0) return 0;
  double mse = sum / n;
  // Identical pictures would divide by zero, so they get a fixed 99. Otherwise, if every sample is
  // off by 2, the mean square is 4 and the result is about 42.1 dB.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The PSNR at the best of the shifts within 4 pixels, chosen on a sample
// of the pixels (a wrong shift is off by tens of dB, so the sample tells).
double bestPsnr(const Picture& serve, const Picture& plain) {
  // The start value lies below the lowest PSNR, 0, so the first shift tried is taken and the best
  // shift is set in any case.
  double best = -1;
  int bestX = 0, bestY = 0;
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      // A step of 3 looks at about one pixel in nine, so trying the 81 shifts costs about as much
      // as nine full comparisons.
      double p = psnrAt(serve, plain, dx, dy, 3);
      if (p > best) best = p, bestX = dx, bestY = dy;
    }
  }
  // The sample serves to choose the shift. The figure returned is measured again over all the
  // shared pixels.
  return psnrAt(serve, plain, bestX, bestY);
}

// The 64-bit difference hash: the grey picture averaged down to 9x8, one
// bit per pair of horizontal neighbours.
std::uint64_t dHash(const Picture& p) {
  const int c = p.kind == Picture::Kind::kRgb8 ? 3 : 1;
  // Nine columns give eight neighbouring pairs per row, and eight rows of those fill the 64 bits.
  double cells[8][9] = {};
  for (int gy = 0; gy < 8; ++gy) {
    for (int gx = 0; gx < 9; ++gx) {
      // In a picture narrower than nine pixels some cells would come out empty, and the division
      // below would be by zero. The max gives each at least one pixel: at width 5 the first cell
      // is 0..0, widened to 0..1.
      int x0 = gx * p.width / 9, x1 = std::max(x0 + 1, (gx + 1) * p.width / 9);
      int y0 = gy * p.height / 8, y1 = std::max(y0 + 1, (gy + 1) * p.height / 8);
      double sum = 0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
          for (int k = 0; k < c; ++k) sum += p.pixels[(size_t(y) * p.width + x) * c + k];
      cells[gy][gx] = sum / ((x1 - x0) * (y1 - y0) * c);
    }
  }
  std::uint64_t h = 0;
  // A bit is set where brightness rises to the right; equal cells give 0. The same order of pairs
  // in each hash is what lets the tests XOR two hashes and count the bits that differ.
  for (int gy = 0; gy < 8; ++gy)
    for (int gx = 0; gx < 8; ++gx) h = (h << 1) | (cells[gy][gx] < cells[gy][gx + 1] ? 1 : 0);
  return h;
}

// The fixture puts one scene behind several servers that share a store, a directory and a picture
// cache but differ in options and in whether they keep decoded pictures. Members are built in the
// order they are declared and destroyed in reverse, so the store, options and caches must stay
// above the servers that are handed them.
class Perturbed : public ::testing::Test {
 protected:
  void SetUp() override {
    images_.write("imgs/leopard/scene.png", scenePng(kWidth, kHeight));
    // The record ties the public name p.png, which the tests ask for, to the real file
    // leopard/scene.png under imgs.
    ASSERT_FALSE(insertRecord(pictures_, ImgFakePath{"c", "leopard/scene.png", "p.png"}));
    // The servers are built as members, before SetUp runs, so these flags reach them only if they
    // read the option objects when serving and not when constructed.
    perturbing_.perturbPictures = true;
    strongly_.perturbPictures = true;
    strongly_.strongPerturbation = true;
  }
  // ASSERT macros need a function that returns void, so a failed serve is recorded with EXPECT and
  // comes back as an empty string. The test then goes on with that string.
  std::string serve(PictureServer& server, std::string_view name = "p.png") {
    PictureBytes jpeg;
    testing::FdCapture out;
    EXPECT_EQ(server.servePicture(name, jpeg), PictureOutcome::kServed);
    return jpeg ? *jpeg : std::string();
  }

  // Both sides are well over the 17 pixels from which the faint change may crop, so serves can
  // differ in size as well as in noise.
  static constexpr int kWidth = 160, kHeight = 120;
  testing::TempDir images_;
  MemoryStore store_;
  Collection pictures_{&store_, "imgfakepath"};
  CaptchaOptions perturbing_;
  PictureServer plain_{pictures_, images_.file("imgs"), 2};
  // The cache is on, as by default: perturbed serves must never come from it.
  PictureCache cache_{64 << 20};
  PictureServer perturbed_{pictures_, images_.file("imgs"), 2, noMetrics(), &cache_, perturbing_};
  // The same and the strong change, each from decoded pictures kept between serves.
  CaptchaOptions strongly_;
  // The faint and the strong server keep their pictures in separate caches, so that a test can
  // count the entries of one without the other's.
  DecodedCache lightDecoded_{64 << 20}, strongDecoded_{64 << 20};
  PictureServer lightCached_{pictures_,   images_.file("imgs"), 2, noMetrics(), &cache_,
                             perturbing_, &lightDecoded_};
  PictureServer strong_{pictures_, images_.file("imgs"), 2, noMetrics(), &cache_,
                        strongly_, &strongDecoded_};
};

TEST_F(Perturbed, AHundredServesAreAllDifferentYetCloseToThePlainTranscode) {
  // The plain serve is the yardstick for what follows. It is a JPEG too, so the comparison
  // includes the encoding loss on both sides.
  const Picture plain = decodeJpeg(serve(plain_));
  ASSERT_EQ(plain.width, kWidth);
  const std::uint64_t plainHash = dHash(plain);
  // Duplicates collapse in a set, so a size of 100 proves that no two serves match. The decoded
  // pixels are kept as well as the bytes, since files could differ while showing the same picture.
  std::set<std::string> bytes, pixels;
  std::vector<double> psnrs;
  std::map<int, int> hashMoves;  // dHash bits changed -> serves
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    std::string b = serve(perturbed_);
    Picture p = decodeJpeg(b);
    bytes.insert(b);
    pixels.insert(std::string(p.pixels.begin(), p.pixels.end()));
    EXPECT_LE(std::abs(p.width - kWidth), 4);
    EXPECT_LE(std::abs(p.height - kHeight), 4);
    double psnr = bestPsnr(p, plain);
    // 32 dB is a mean square error of about 41, or some 6.4 levels a sample. The noise and the two
    // JPEG encodings must fit in that together.
    EXPECT_GE(psnr, 32.0);
    psnrs.push_back(psnr);
    // XOR leaves a one for each comparison that came out differently from the plain picture, and
    // popcount adds them up.
    ++hashMoves[std::popcount(dHash(p) ^ plainHash)];
  }
  EXPECT_EQ(bytes.size(), 100u);
  EXPECT_EQ(pixels.size(), 100u);
  // The figures that show how far the defence goes: a perceptual hash barely moves.
  std::sort(psnrs.begin(), psnrs.end());
  // These figures are printed for a reader and not checked. Sorting first makes the front and back
  // the extremes, and index 50 the upper of the two middle values.
  std::printf("PSNR against the plain transcode: min %.2f dB, median %.2f dB, max %.2f dB\n",
              psnrs.front(), psnrs[50], psnrs.back());
  std::printf("dHash bits changed (of 64) -> serves:");
  for (auto [bits, n] : hashMoves) std::printf(" %d->%d", bits, n);
  std::printf("\n");
  EXPECT_EQ(serve(plain_), serve(plain_)) << "without the setting every serve is the same";
}

TEST_F(Perturbed, AFileCutShortOfItsEndIsNotFoundOnEveryServe) {
  // The crop drops bottom rows; the end of the file must still be read.
  const std::string png = scenePng(kWidth, kHeight);
  const std::string jpeg = serve(plain_);
  struct Case {
    const char* name;
    const char* real;
    std::string data;
  };
  // An IEND chunk is 12 bytes: a 4-byte length of zero, a 4-byte type and a 4-byte checksum. An
  // EOI marker is 2 bytes. What is cut off holds no pixels, so a reader that stopped at the last
  // row it needs would not notice.
  const Case cases[] = {
      {"png without its IEND", "leopard/cut.png", png.substr(0, png.size() - 12)},
      {"jpeg without its EOI", "leopard/cut.jpg", jpeg.substr(0, jpeg.size() - 2)},
  };
  const struct {
    const char* name;
    PictureServer& server;
  } servers[] = {
      {"row by row", perturbed_}, {"from kept pictures", lightCached_}, {"strong", strong_}};
  auto check = [&](const Case& c, PictureServer& server) {
    images_.write(std::string("imgs/") + c.real, c.data);
    const std::string name = std::string("cut-") + c.real[std::strlen(c.real) - 1] + ".png";
    (void)insertRecord(pictures_, ImgFakePath{"c", c.real, name});
    testing::FdCapture out;
    // The crop is drawn afresh for each serve, so one try might happen to keep the bottom rows.
    // Thirty make it very likely that some serves drop them.
    for (int i = 0; i < 30; ++i) {
      SCOPED_TRACE(i);
      PictureBytes bytes;
      EXPECT_EQ(server.servePicture(name, bytes), PictureOutcome::kNotFound);
      EXPECT_EQ(bytes, nullptr);
    }
  };
  for (const auto& s : servers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + ": " + c.name);
      check(c, s.server);
    }
  }
  EXPECT_EQ(lightDecoded_.entries(), 0u) << "a damaged file is never kept";
}

TEST_F(Perturbed, KeptDecodedPicturesServeAsManyDifferentServesAsFreshDecodes) {
  std::set<std::string> bytes;
  for (int i = 0; i < 20; ++i) {
    std::string b = serve(lightCached_);
    const Picture p = decodeJpeg(b);
    EXPECT_LE(std::abs(p.width - kWidth), 4);
    EXPECT_LE(std::abs(p.height - kHeight), 4);
    bytes.insert(b);
  }
  EXPECT_EQ(bytes.size(), 20u);
  EXPECT_EQ(lightDecoded_.entries(), 1u) << "one decode for twenty serves";
  // What is kept is the uncropped decode: 160 x 120 x 3 = 57600 bytes of samples plus the entry's
  // overhead. Keeping a cropped serve instead would usually come out smaller.
  EXPECT_EQ(lightDecoded_.used(), size_t{kWidth} * kHeight * 3 + DecodedCache::kEntryOverhead);
}

TEST_F(Perturbed, StrongServesDifferInSizeAndLookWithinTheirBoundsAndFitAMaxSide) {
  const Picture plain = decodeJpeg(serve(plain_));
  const std::uint64_t plainHash = dHash(plain);
  struct Case {
    const char* name;
    int maxSide;
  };
  const Case cases[] = {{"own size", 0}, {"within 64 pixels", 64}};
  auto check = [&](const Case& c) {
    // The size bound is given at construction, so each case builds its own server. Both are handed
    // the same strongDecoded_, which is why the count at the end of the test is two.
    PictureServer server{pictures_,
                         images_.file("imgs"),
                         2,
                         noMetrics(),
                         &cache_,
                         strongly_,
                         &strongDecoded_,
                         PictureOptions{.maxSide = c.maxSide}};
    std::set<std::string> bytes;
    std::set<std::pair<int, int>> sizes;
    std::map<int, int> hashMoves;  // dHash bits changed -> serves
    for (int i = 0; i < 40; ++i) {
      const std::string b = serve(server);
      const Picture p = decodeJpeg(b);
      bytes.insert(b);
      sizes.insert({p.width, p.height});
      EXPECT_EQ(p.kind, Picture::Kind::kRgb8);
      // A crop of at most 15% an edge, rescaled by at most 15% and stretched by 4%.
      EXPECT_LE(p.width, kWidth * 1.2 + 1);
      // 1.15 x 1.04 is 1.196, taken as 1.2, and one pixel is added for rounding: at most 193 wide
      // and 145 high.
      EXPECT_LE(p.height, kHeight * 1.2 + 1);
      // Without a bound the least width multiplies the losses out: 0.7 for 15% off both edges,
      // 0.85 for the rescale, 0.96 for the stretch and 0.8 for the turned window. From 160 that
      // leaves about 73, less one for rounding. With a bound the width may fall lower, so the
      // longer side alone is tested.
      if (c.maxSide > 0) {
        EXPECT_LE(std::max(p.width, p.height), c.maxSide);
      } else {
        // Narrowed further only where the turned window needs it.
        EXPECT_GE(p.width, kWidth * 0.7 * 0.85 * 0.96 * 0.8 - 1);
        ++hashMoves[std::popcount(dHash(p) ^ plainHash)];
      }
    }
    EXPECT_EQ(bytes.size(), 40u);
    // Sizes are whole pixels and may coincide by chance, so half of the forty must be distinct,
    // whereas the bytes must differ in all of them.
    EXPECT_GE(sizes.size(), 20u) << "the size tells no serve from another";
    if (c.maxSide == 0) {
      std::printf("strong: dHash bits changed (of 64) -> serves:");
      for (auto [n, k] : hashMoves) std::printf(" %d->%d", n, k);
      std::printf("\n");
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
  EXPECT_EQ(strongDecoded_.entries(), 2u) << "one decoded picture per size it is decoded at";
}

TEST_F(Perturbed, PerturbedServesOfLargePicturesFitTheBoundAndPlainServesKeepTheirSize) {
  // Held whole, this picture would take 16384 x 16384 x 3 bytes, about 805 million, far more than
  // the 64 MiB the decoded cache is given below.
  images_.write("imgs/leopard/huge.png", bandsPng(16384, 16384));
  images_.write("imgs/leopard/large.png", bandsPng(2048, 1536));
  ASSERT_FALSE(insertRecord(pictures_, ImgFakePath{"c", "leopard/huge.png", "huge.png"}));
  ASSERT_FALSE(insertRecord(pictures_, ImgFakePath{"c", "leopard/large.png", "large.png"}));
  const CaptchaOptions plainly;
  struct Case {
    const char* name;
    const CaptchaOptions& options;
    const char* picture;
    PictureOptions sizes;
    // Limits for the longer side. The faint change may crop up to 4 pixels, hence 1020 under a
    // bound of 1024 and 2044 under 2048. The strong one also crops and rescales, so its lower
    // limit is about half the bound. Unperturbed, the two limits are equal.
    int longestAtMost, longestAtLeast;
  };
  const Case cases[] = {
      // Decoded at 1024 a side as the rows come, never whole at full size.
      {"strong, 16384x16384, the default bound", strongly_, "huge.png", {}, 1024, 500},
      {"faint, 2048x1536, the default bound", perturbing_, "large.png", {}, 1024, 1020},
      {"strong, 2048x1536, a bound of 300",
       strongly_,
       "large.png",
       {.perturbedMaxSide = 300},
       300,
       150},
      {"strong, 2048x1536, pictureMaxSide before the bound",
       strongly_,
       "large.png",
       {.maxSide = 200, .perturbedMaxSide = 300},
       200,
       100},
      {"faint, 2048x1536, no bound", perturbing_, "large.png", {.perturbedMaxSide = 0}, 2048, 2044},
      {"unperturbed, 2048x1536: the bound is not for it", plainly, "large.png", {}, 2048, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case makes entries() count that case alone. It is declared before the
    // server, which is given its address, so it is also destroyed after it.
    DecodedCache decoded{64 << 20};
    PictureServer server{
        pictures_, images_.file("imgs"), 2, noMetrics(), &cache_, c.options, &decoded, c.sizes};
    // The second serve can start from the picture the first one left in the cache, so the limits
    // are checked on both paths.
    for (int i = 0; i < 2; ++i) {
      const Picture p = decodeJpeg(serve(server, c.picture));
      EXPECT_LE(std::max(p.width, p.height), c.longestAtMost);
      EXPECT_GE(std::max(p.width, p.height), c.longestAtLeast);
    }
    if (c.options.perturbPictures) {
      // One picture kept, at the size it was decoded at.
      EXPECT_EQ(decoded.entries(), 1u);
      // 2048 x 1536 x 3 = 9437184 bytes is the largest decode among the cases, the one without a
      // bound. The huge picture at 1024 a side takes 3145728, so it passes with room to spare;
      // decoded at full size it would not.
      EXPECT_LE(decoded.used(), std::size_t{2048} * 1536 * 3 + DecodedCache::kEntryOverhead);
    }
  }
}

TEST_F(Perturbed, ConcurrentServesOfOneFileShareTheKeptPicture) {
  // Serves that miss at once each decode; the later keep replaces the
  // earlier while others still read it.
  const struct {
    const char* name;
    PictureServer& server;
    DecodedCache& kept;
  } servers[] = {{"faint", lightCached_, lightDecoded_}, {"strong", strong_, strongDecoded_}};
  for (const auto& s : servers) {
    SCOPED_TRACE(s.name);
    // The threads add to this at the same time, so it has to be atomic.
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    // One capture is opened before the threads start and lasts until they are joined. The
    // fixture's serve() would open one per call, several at once, so the threads call servePicture
    // directly.
    testing::FdCapture out;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 4; ++i) {
          PictureBytes jpeg;
          if (s.server.servePicture("p.png", jpeg) == PictureOutcome::kServed && jpeg) ++served;
        }
      });
    }
    // The threads use `served` and `s` by reference, so they must finish before the counts are
    // read and before these go out of scope. Destroying a thread that was not joined would also
    // end the program.
    for (std::thread& t : threads) t.join();
    // Six threads with four serves each.
    EXPECT_EQ(served.load(), 24);
    EXPECT_EQ(s.kept.entries(), 1u);
  }
}

TEST(StrongPerturbRows, EveryKindAndSizeGivesWholeRowsOfItsKindWithinTheMaxSide) {
  struct Case {
    const char* name;
    Picture::Kind kind;
    int width, height, maxSide;
  };
  const Case cases[] = {
      {"rgb", Picture::Kind::kRgb8, 40, 30, 0},
      {"grey", Picture::Kind::kGray8, 33, 17, 0},
      {"one pixel", Picture::Kind::kGray8, 1, 1, 0},
      {"one row", Picture::Kind::kRgb8, 50, 1, 0},
      {"fitted", Picture::Kind::kRgb8, 300, 90, 16},
      // Reads of eight bytes at the end of the picture would run past it.
      {"two by two", Picture::Kind::kRgb8, 2, 2, 0},
      {"three by two", Picture::Kind::kRgb8, 3, 2, 0},
      {"one column", Picture::Kind::kRgb8, 1, 40, 0},
  };
  auto check = [](const Case& c, std::uint64_t seed) {
    const int ch = channelsOf(c.kind);
    Picture p{.kind = c.kind, .width = c.width, .height = c.height};
    p.pixels.resize(size_t(c.width) * c.height * ch);
    // 31 is odd, so the samples run through all 256 values before they repeat, and neighbours
    // differ clearly.
    for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = static_cast<std::uint8_t>(i * 31);
    std::mt19937_64 random(seed);
    std::unique_ptr<RowSource> rows = strongPerturbRows(p, random, c.maxSide);
    Picture out;
    ASSERT_FALSE(readAllRows(*rows, out));
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_GE(out.width, 1);
    EXPECT_GE(out.height, 1);
    // Rows that were too short, too long or missing would show up as a wrong total here.
    ASSERT_EQ(out.pixels.size(), size_t(out.width) * out.height * ch);
    if (c.maxSide > 0) {
      EXPECT_LE(std::max(out.width, out.height), c.maxSide);
    }
  };
  for (const Case& c : cases) {
    // Fixed seeds make the generator give the same numbers on each run, so a failure can be
    // repeated from the name and seed in the trace.
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      check(c, seed);
    }
  }
}

// Four quadrants, red, green, blue and white (grey: dark on the left,
// light on the right), each a strong serve must show where it belongs,
// mirrored or not, its strongest channel still its own: a blend that read
// the wrong neighbours, swapped channels or let one channel's sum carry
// into another's would move or recolour them.
TEST(StrongPerturbRows, EveryQuadrantKeepsItsPlaceAndItsStrongestChannel) {
  struct Case {
    const char* name;
    Picture::Kind kind;
    int width, height;
  };
  const Case cases[] = {{"rgb", Picture::Kind::kRgb8, 96, 64},
                        {"rgb of odd sides", Picture::Kind::kRgb8, 51, 37},
                        {"grey", Picture::Kind::kGray8, 96, 64}};
  // Quadrants 0, 1 and 2 are lit in the channel of the same number. The check on the strongest
  // channel uses q as a channel index, so this order must not change.
  constexpr std::uint8_t kQuadrants[4][3] = {
      {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};  // top left, top right, ...
  for (const Case& c : cases) {
    const int ch = channelsOf(c.kind);
    Picture p{.kind = c.kind, .width = c.width, .height = c.height};
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        // Bit 1 is the lower half and bit 0 the right half. With odd sides the middle goes right
        // and down: of 51 columns, 0 to 24 are left and 25 to 50 right.
        const int q = (y >= c.height / 2 ? 2 : 0) + (x >= c.width / 2 ? 1 : 0);
        if (ch == 1) {
          p.pixels.push_back(x >= c.width / 2 ? 230 : 25);
        } else {
          p.pixels.insert(p.pixels.end(), kQuadrants[q], kQuadrants[q] + 3);
        }
      }
    }
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      std::mt19937_64 random(seed);
      std::unique_ptr<RowSource> rows = strongPerturbRows(p, random);
      Picture out;
      ASSERT_FALSE(readAllRows(*rows, out));
      // The mean of each channel over a 5x5 patch about each quadrant's centre.
      const auto patch = [&](int qx, int qy, int k) {
        // The centres lie at one and three quarters of each side, at 24 and 72 for a width of 96.
        // The patch reaches two pixels either way, so a side needs at least 9 pixels: there the
        // centres are 2 and 6, and the patches cover 0 to 8.
        const int cx = out.width * (1 + 2 * qx) / 4, cy = out.height * (1 + 2 * qy) / 4;
        int sum = 0;
        for (int y = cy - 2; y <= cy + 2; ++y)
          for (int x = cx - 2; x <= cx + 2; ++x)
            sum += out.pixels[(std::size_t(y) * out.width + x) * ch + k];
        return sum / 25;
      };
      if (ch == 1) {
        const int left = patch(0, 0, 0), right = patch(1, 0, 0);
        // The serve may be mirrored, so either side may be the lighter one. The contrast of 205 in
        // the source must stay above 80.
        EXPECT_GT(std::abs(left - right), 80) << left << " against " << right;
        EXPECT_EQ(patch(0, 1, 0) < patch(1, 1, 0), left < right) << "the rows disagree";
        // A grey sample has no channels 1 and 2; the colour checks below would read neighbouring
        // pixels in their place.
        continue;
      }
      // Mirrored serves show green at the top left.
      const bool mirrored = patch(0, 0, 1) > patch(0, 0, 0);
      for (int qy = 0; qy < 2; ++qy) {
        for (int qx = 0; qx < 2; ++qx) {
          // This turns a place in the serve back into a quadrant of the source. In a mirrored
          // serve the bottom left, qx 0 and qy 1, gives 2 + 1 = 3, the white one.
          const int q = 2 * qy + (mirrored ? 1 - qx : qx);
          const int r = patch(qx, qy, 0), g = patch(qx, qy, 1), b = patch(qx, qy, 2);
          SCOPED_TRACE("quadrant " + std::to_string(q) + ": " + std::to_string(r) + "," +
                       std::to_string(g) + "," + std::to_string(b));
          if (q == 3) {
            // The weakest of the three channels is tested, so a white that lost a single channel
            // fails even if the other two stay bright.
            EXPECT_GT(std::min({r, g, b}), 110) << "white turned dark or coloured";
          } else {
            // The modulo picks the two remaining channels: for blue, q = 2, they are 0 and 1.
            const int own = patch(qx, qy, q), other1 = patch(qx, qy, (q + 1) % 3),
                      other2 = patch(qx, qy, (q + 2) % 3);
            EXPECT_GT(own, std::max(other1, other2) + 30);
          }
        }
      }
    }
  }
}

TEST(PerturbPicture, CropsOnlySidesLongEnoughAndKeepsEverySampleWithinTwoLevels) {
  struct Case {
    const char* name;
    Picture::Kind kind;
    int width, height;
  };
  const Case cases[] = {
      {"rgb", Picture::Kind::kRgb8, 40, 30},
      {"grey", Picture::Kind::kGray8, 33, 17},
      {"too small to crop", Picture::Kind::kRgb8, 16, 16},
      {"one pixel", Picture::Kind::kGray8, 1, 1},
  };
  auto check = [](const Case& c, std::uint64_t seed) {
    const int ch = c.kind == Picture::Kind::kRgb8 ? 3 : 1;
    Picture p{.kind = c.kind, .width = c.width, .height = c.height};
    p.pixels.resize(size_t(c.width) * c.height * ch);
    // The pattern takes in 0 and 255, where noise that wrapped round instead of stopping at the
    // end of the range would be off by at least 254 and fail the two-level check.
    for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = static_cast<std::uint8_t>(i * 31);
    // perturbWhole overwrites p, so the original is copied first.
    const Picture before = p;
    std::mt19937_64 random(seed);
    perturbWhole(p, random);
    EXPECT_EQ(p.kind, c.kind);
    // From 17 pixels on, a side may lose up to 4. For a shorter one this limit and the upper one
    // below meet, so it must keep its exact length: 17 may become 13, but 16 stays 16.
    EXPECT_GE(p.width, c.width >= 17 ? c.width - 4 : c.width);
    EXPECT_GE(p.height, c.height >= 17 ? c.height - 4 : c.height);
    EXPECT_LE(p.width, c.width);
    EXPECT_LE(p.height, c.height);
    ASSERT_EQ(p.pixels.size(), size_t(p.width) * p.height * ch);
    // Some crop offset lays every sample within two levels of the original.
    bool anyFits = false;
    // The crop's position is not reported, so the possible offsets are tried in turn, at most 5 x
    // 5 of them, until one fits. A side that was not cropped has the single offset 0.
    for (int top = 0; top <= c.height - p.height && !anyFits; ++top) {
      for (int left = 0; left <= c.width - p.width && !anyFits; ++left) {
        bool fits = true;
        for (int y = 0; y < p.height && fits; ++y)
          for (int x = 0; x < p.width * ch && fits; ++x)
            fits =
                std::abs(int(p.pixels[size_t(y) * p.width * ch + x]) -
                         int(before.pixels[size_t(y + top) * c.width * ch + left * ch + x])) <= 2;
        anyFits = fits;
      }
    }
    EXPECT_TRUE(anyFits);
  };
  for (const Case& c : cases) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      check(c, seed);
    }
  }
}

// The noise over a flat mid-grey picture: each sample -2..2 in the shares
// 1, 2, 2, 2, 1 of 8, and no sample's noise tied to another's in its row,
// at any distance, nor to the sample's below.
TEST(PerturbPicture, NoiseTakesItsFiveLevelsInTheirSharesAndNoSampleFollowsAnother) {
  struct Case {
    const char* name;
    Picture::Kind kind;
    int width, height;
  };
  const Case cases[] = {
      {"rgb", Picture::Kind::kRgb8, 211, 120},
      {"grey, odd widths", Picture::Kind::kGray8, 601, 130},
  };
  auto check = [](const Case& c) {
    const int ch = c.kind == Picture::Kind::kRgb8 ? 3 : 1;
    Picture p{.kind = c.kind, .width = c.width, .height = c.height};
    // On a flat 128 the noise stays between 126 and 130, far from both ends of the range, so no
    // clamping distorts the shares and subtracting 128 gives the noise back exactly.
    p.pixels.assign(size_t(c.width) * c.height * ch, 128);
    std::mt19937_64 random(7);
    perturbWhole(p, random);
    // The width must be read after the change, since the crop may have narrowed the picture.
    const int row = p.width * ch;
    auto noise = [&](int y, int x) { return int(p.pixels[size_t(y) * row + x]) - 128; };
    std::map<int, double> share;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < row; ++x) share[noise(y, x)] += 1.0 / (double(row) * p.height);
    const std::map<int, double> want = {{-2, 0.125}, {-1, 0.25}, {0, 0.25}, {1, 0.25}, {2, 0.125}};
    // This catches a sixth level as well as a missing one. It has to come before the loop, where
    // share[level] would quietly add a missing level with a share of 0.
    ASSERT_EQ(share.size(), want.size());
    for (const auto& [level, part] : want) {
      SCOPED_TRACE("level " + std::to_string(level));
      // Even after the crop there are over 70000 samples, so chance moves a share of a quarter by
      // about 0.0016. A gap of 0.01 means the shares themselves are wrong.
      EXPECT_NEAR(share[level], part, 0.01);
    }
    // The correlation of the noise at (y, x) with that at (y + dy, x + dx).
    auto correlation = [&](int dy, int dx) {
      // The shares are symmetric about 0, so the noise has a mean of 0 and the plain average of
      // the products is its covariance. Dividing by the variance brings it to a scale where 1
      // means equal and 0 unrelated.
      double sum = 0, n = 0;
      for (int y = 0; y + dy < p.height; ++y)
        for (int x = 0; x + dx < row; ++x, ++n) sum += noise(y, x) * noise(y + dy, x + dx);
      return sum / n / 1.5;  // the noise's variance: (2 * 4 + 4 * 1) / 8
    };
    // Trying each distance along the row would reveal a block of noise that repeats at some
    // period. In RGB, multiples of 3 compare a channel with itself and the other distances compare
    // different channels.
    for (int dx = 1; dx < row; ++dx) {
      SCOPED_TRACE("distance " + std::to_string(dx));
      // Pairs at the far end are few: their bound widens with chance.
      EXPECT_LT(std::abs(correlation(0, dx)), 0.05 + 4.0 / std::sqrt(double(row - dx) * p.height));
    }
    // This pairs nearly all the samples with the one below, so chance accounts for only about
    // 0.004 and the limit can be tight. It would catch one row of noise being used again for the
    // next.
    EXPECT_LT(std::abs(correlation(1, 0)), 0.03);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
}  // namespace tessaly
