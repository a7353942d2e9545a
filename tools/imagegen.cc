// tessaly-imagegen: writes a demo or benchmark image folder of generated, photo-like pictures.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "adapters/jpeg_library.h"
#include "adapters/png_encoder.h"
#include "base/error.h"

namespace tessaly {
namespace {

// Paints pictures into a float canvas, rounds them to 8-bit samples with noise and saves them as
// PNG or JPEG, one folder per category. main chooses writeDemo or writeBench; these seed a Random,
// let a category's drawer paint, cut round corners for the RGBA pictures and pass the canvas to
// writePicture. The same Random runs on from the painting into the noise, so an added or removed
// draw changes everything after it. Failures come back as Error values and stop the run at the
// first one.
constexpr int kJpegQuality = 90;

struct Colour {
  float r, g, b;
};

// t is not clamped: 0 gives a, 1 gives b, and values outside that range overshoot. Between 220 and
// 186, t = 0.5 gives 203.
Colour mix(Colour a, Colour b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Linear RGB samples in 0..255 and an alpha plane, drawn into before
// being rounded with noise into 8-bit samples.
struct Canvas {
  int width = 0, height = 0;
  // Three floats a pixel, row by row: pixel (x, y) starts at (y * width + x) * 3.
  std::vector<float> rgb;
  // One float a pixel in the same order, so its size is also the pixel count.
  std::vector<float> alpha;
};

// Starts black and fully opaque. The cast comes first so that the whole product is computed as
// size_t rather than int.
Canvas makeCanvas(int width, int height) {
  Canvas c;
  c.width = width;
  c.height = height;
  c.rgb.assign(static_cast<std::size_t>(width) * height * 3, 0.0f);
  c.alpha.assign(static_cast<std::size_t>(width) * height, 255.0f);
  return c;
}

// Moves a pixel towards `colour` by the share t: 100 towards 200 with t = 0.25 gives 125. There is
// no bounds check, so callers clip x and y first. Alpha stays as it is.
void blend(Canvas& c, int x, int y, Colour colour, float t) {
  float* p = &c.rgb[(static_cast<std::size_t>(y) * c.width + x) * 3];
  p[0] += (colour.r - p[0]) * t;
  p[1] += (colour.g - p[1]) * t;
  p[2] += (colour.b - p[2]) * t;
}

// The engine's raw output is fixed by the standard; the distributions of
// <random> are not, so the mapping to floats is done here.
struct Random {
  std::mt19937 engine;
  explicit Random(unsigned seed) : engine(seed) {}
  // Takes one engine output and divides it by 2^32 as a double. Rounding the largest outputs to
  // float can give exactly 1, so `hi` itself is a possible result.
  float uniform(float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(engine() / 4294967296.0);
  }
};

// Rises from 0 at edge0 to 1 at edge1 with flat ends: a quarter of the way gives 0.156, halfway
// 0.5. The edges must differ, as their difference is the divisor.
float smoothstep(float edge0, float edge1, float v) {
  const float t = std::clamp((v - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

// Covers rows y0 to y1 - 1. Dividing by one less than the height makes the last row exactly
// `bottom`, and the inner max keeps a one-row band from dividing by zero. Clipping does not shift
// the colours, since the share is counted from the unclipped y0.
void verticalGradient(Canvas& c, Colour top, Colour bottom, int y0, int y1) {
  for (int y = std::max(0, y0); y < std::min(c.height, y1); ++y) {
    const Colour row = mix(top, bottom, static_cast<float>(y - y0) / std::max(1, y1 - y0 - 1));
    for (int x = 0; x < c.width; ++x) blend(c, x, y, row, 1.0f);
  }
}

// An ellipse with a soft rim `edge` pixels wide.
void ellipse(Canvas& c, float cx, float cy, float rx, float ry, Colour colour, float opacity = 1.0f,
             float edge = 1.5f) {
  // The box around the ellipse, widened by the rim and clipped to the canvas, which keeps blend in
  // range. An ellipse wholly outside gives an empty range and draws nothing.
  const int x0 = std::max(0, static_cast<int>(cx - rx - edge)),
            x1 = std::min(c.width - 1, static_cast<int>(cx + rx + edge));
  const int y0 = std::max(0, static_cast<int>(cy - ry - edge)),
            y1 = std::min(c.height - 1, static_cast<int>(cy + ry + edge));
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      // Measured from the pixel's centre and scaled by the radii, so that the outline lies at
      // length 1.
      const float dx = (x + 0.5f - cx) / rx, dy = (y + 0.5f - cy) / ry;
      const float distance =
          (std::sqrt(dx * dx + dy * dy) - 1.0f) * std::min(rx, ry);  // about pixels
      // Full colour from `edge` inside the outline, half on it, none from `edge` outside. For a
      // circle of radius 10 and an edge of 1.5, a point 12 from the centre is left alone.
      const float t = 1.0f - smoothstep(-edge, edge, distance);
      if (t > 0) blend(c, x, y, colour, t * opacity);
    }
  }
}

void rectangle(Canvas& c, float x0, float y0, float x1, float y1, Colour colour) {
  for (int y = std::max(0, static_cast<int>(y0)); y < std::min(c.height, static_cast<int>(y1));
       ++y) {
    for (int x = std::max(0, static_cast<int>(x0)); x < std::min(c.width, static_cast<int>(x1));
         ++x) {
      blend(c, x, y, colour, 1.0f);
    }
  }
}

// Broad soft light and shade, as uneven lighting gives a photo.
void shading(Canvas& c, Random& rng, int count) {
  const float s = static_cast<float>(c.width);
  for (int i = 0; i < count; ++i) {
    // Black darkens and white lightens. At 8% opacity one black patch takes a sample of 200 down
    // to 184 at most.
    const float shade = rng.uniform(0, 1) < 0.5f ? 0.0f : 255.0f;
    const float r = rng.uniform(0.15f, 0.4f) * s;
    ellipse(c, rng.uniform(0, s), rng.uniform(0, static_cast<float>(c.height)), r,
            r * rng.uniform(0.6f, 1.0f), {shade, shade, shade}, 0.08f, r * 0.8f);
  }
}

// Paints rosettes on a loose grid over a shaded tawny ground.
void drawLeopard(Canvas& c, Random& rng) {
  // Sizes are written for a width of 320 and scaled by this, so a 1920-wide picture shows the same
  // pattern six times larger.
  const float s = c.width / 320.0f;
  verticalGradient(c, {220, 166, 84}, {186, 128, 58}, 0, c.height);
  shading(c, rng, 6);
  const float cell = 34 * s;
  const Colour dark{45, 30, 18}, inner{168, 104, 40};
  // Begins half a cell before the canvas and runs past its far side, so that rosettes are also cut
  // by the borders; ellipse clips them.
  for (float gy = -cell / 2; gy < c.height + cell; gy += cell) {
    for (float gx = -cell / 2; gx < c.width + cell; gx += cell) {
      const float cx = gx + rng.uniform(-0.3f, 0.3f) * cell,
                  cy = gy + rng.uniform(-0.3f, 0.3f) * cell;
      const float radius = rng.uniform(7, 10) * s;
      // The brown centre goes first, so that the dark spots around it lie on top.
      ellipse(c, cx, cy, radius * 0.8f, radius * 0.7f, inner, 0.7f, 2 * s);
      const int spots = 5 + static_cast<int>(rng.uniform(0, 3));
      const float turn = rng.uniform(0, 6.283f);
      for (int k = 0; k < spots; ++k) {
        // Spreads the spots evenly round the full circle of about 6.283 radians, then shifts each
        // a little so the ring looks irregular.
        const float a = turn + k * 6.283f / spots + rng.uniform(-0.2f, 0.2f);
        ellipse(c, cx + std::cos(a) * radius, cy + std::sin(a) * radius,
                rng.uniform(2.5f, 4.0f) * s, rng.uniform(2.0f, 3.5f) * s, dark, 0.95f, 1.2f * s);
      }
      if (rng.uniform(0, 1) < 0.5f) {
        ellipse(c, cx + cell / 2, cy + cell / 3, 2.2f * s, 2.0f * s, dark, 0.9f, s);
      }
    }
  }
}

// Paints wavy dark stripes over a grey ground, deciding pixel by pixel instead of placing shapes.
void drawCat(Canvas& c, Random& rng) {
  const float s = c.width / 320.0f;
  verticalGradient(c, {158, 156, 160}, {118, 116, 122}, 0, c.height);
  shading(c, rng, 5);
  const float angle = rng.uniform(-0.5f, 0.5f), period = rng.uniform(18, 26) * s,
              phase = rng.uniform(0, 6.283f);
  const float ca = std::cos(angle), sa = std::sin(angle);
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      // The position across the stripes: x and y turned by the random angle, then bent by two
      // sines so that the stripes are not straight.
      const float along =
          x * ca + y * sa + 7 * s * std::sin(y / (21 * s) + phase) + 3 * s * std::sin(x / (9 * s));
      const float wave = std::sin(along * 6.283f / period);
      // Only the crests of the wave are painted. A wave of 0.625 lies halfway between the two
      // edges and gives a share of 0.425; the most is 0.85, so the ground still shows through.
      blend(c, x, y, {52, 50, 56}, 0.85f * smoothstep(0.45f, 0.8f, wave));
    }
  }
}

void drawDog(Canvas& c, Random& rng) {
  const float s = c.width / 320.0f;
  verticalGradient(c, {164, 112, 66}, {132, 86, 48}, 0, c.height);
  shading(c, rng, 6);
  const int patches = 4 + static_cast<int>(rng.uniform(0, 4));
  for (int i = 0; i < patches; ++i) {
    // Every third patch is light. There are at least four patches, so at least one light one is
    // drawn.
    const Colour colour = i % 3 == 2 ? Colour{236, 222, 196} : Colour{82, 52, 28};
    const float cx = rng.uniform(0, static_cast<float>(c.width)),
                cy = rng.uniform(0, static_cast<float>(c.height));
    const float size = rng.uniform(28, 55) * s;
    for (int k = 0; k < 4; ++k) {  // a patch is a few overlapping ellipses
      ellipse(c, cx + rng.uniform(-0.6f, 0.6f) * size, cy + rng.uniform(-0.5f, 0.5f) * size,
              size * rng.uniform(0.5f, 0.9f), size * rng.uniform(0.4f, 0.7f), colour, 1.0f, 3 * s);
    }
  }
}

// Paints from back to front: sky and road, lane marks, sun, shadow, body, cabin, window, wheels.
// Later shapes cover earlier ones, so the order matters.
void drawCar(Canvas& c, Random& rng) {
  const float s = c.width / 320.0f, w = static_cast<float>(c.width),
              h = static_cast<float>(c.height);
  // Shared by both gradients, the first ending one row above it, so sky and road meet without a
  // gap. A height of 240 gives 148.
  const int horizon = static_cast<int>(h * 0.62f);
  verticalGradient(c, {112, 168, 230}, {200, 224, 244}, 0, horizon);
  verticalGradient(c, {92, 92, 98}, {62, 62, 66}, horizon, c.height);
  // Dashes of 30 units with gaps of 30, from a random start.
  for (float x = rng.uniform(0, 30) * s; x < w; x += 60 * s) {
    rectangle(c, x, h * 0.84f, x + 30 * s, h * 0.84f + 4 * s, {230, 230, 220});
  }
  ellipse(c, rng.uniform(0.1f, 0.9f) * w, h * 0.15f, 16 * s, 16 * s, {255, 244, 200}, 1.0f, 4 * s);
  const Colour body{rng.uniform(20, 45), rng.uniform(55, 90), rng.uniform(180, 225)};
  // The right side reaches at most 0.22 + 0.68 = 0.9 of the width, so the body stays within the
  // picture.
  const float left = rng.uniform(0.08f, 0.22f) * w, right = left + rng.uniform(0.55f, 0.68f) * w;
  // y grows downwards, so higher parts have smaller values: at a height of 240, bottom is 192, top
  // 148.8 and roof 117.6.
  const float bottom = h * 0.8f, top = bottom - 0.18f * h, roof = top - 0.13f * h;
  ellipse(c, (left + right) / 2, bottom + 6 * s, (right - left) * 0.55f, 8 * s, {30, 30, 32}, 0.5f,
          6 * s);
  rectangle(c, left, top, right, bottom, body);
  // Runs one pixel into the body, so that no line of background shows between the two.
  rectangle(c, left + 0.22f * (right - left), roof, left + 0.72f * (right - left), top + 1, body);
  rectangle(c, left + 0.27f * (right - left), roof + 5 * s, left + 0.67f * (right - left),
            top - 3 * s, {172, 210, 238});
  for (float at : {0.2f, 0.8f}) {
    const float cx = left + at * (right - left), r = 0.085f * h;
    ellipse(c, cx, bottom, r, r, {18, 18, 20});
    ellipse(c, cx, bottom, r * 0.45f, r * 0.45f, {150, 150, 156});
  }
}

// Rounds the canvas into 8-bit samples, 3 or 4 a pixel, with mild noise.
std::vector<std::uint8_t> samples(const Canvas& c, Random& rng, bool withAlpha, float noise) {
  std::vector<std::uint8_t> out;
  out.reserve(c.alpha.size() * (withAlpha ? 4 : 3));
  // Clamps before narrowing: a value of 260 becomes 255, where a direct cast to eight bits would
  // wrap.
  const auto quantise = [](float v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  };
  for (std::size_t i = 0; i < c.alpha.size(); ++i) {
    // One value for all three channels, so the grain changes brightness; the extra draw for each
    // channel tints it only slightly.
    const float grain = rng.uniform(-noise, noise);
    for (int ch = 0; ch < 3; ++ch)
      out.push_back(quantise(c.rgb[i * 3 + ch] + grain + rng.uniform(-1, 1)));
    // Alpha gets no noise, so opaque and fully transparent pixels stay exactly that.
    if (withAlpha) out.push_back(quantise(c.alpha[i]));
  }
  return out;
}

// Alpha that falls off towards the corners, fully transparent outside a
// rounded rectangle.
void roundCorners(Canvas& c, float radius) {
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      // How far the pixel's centre lies beyond the line through the corner centres, or 0 between
      // those lines. With a radius of 24, x = 0 gives 23.5.
      const float dx = std::max({radius - x - 0.5f, x + 0.5f - (c.width - radius), 0.0f});
      const float dy = std::max({radius - y - 0.5f, y + 0.5f - (c.height - radius), 0.0f});
      // Negative inside the shape. The very corner gives about 9.2 and becomes transparent; the
      // middle of the left side gives -0.5, an alpha of about 215, so the straight sides are
      // slightly soft too.
      const float outside = std::sqrt(dx * dx + dy * dy) - radius;
      c.alpha[static_cast<std::size_t>(y) * c.width + x] =
          255.0f * (1.0f - smoothstep(-1.0f, 1.0f, outside));
    }
  }
}

// Bundles the inputs and results of writeJpegStep, which receives a single untyped pointer.
struct JpegJob {
  jpeg_compress_struct* cinfo;
  const std::uint8_t* rgb;
  int width, height;
  unsigned char* buffer;  // malloc'ed by libjpeg's memory destination
  unsigned long size;
};

void writeJpegStep(void* arg) {
  JpegJob& job = *static_cast<JpegJob*>(arg);
  jpeg_compress_struct* cinfo = job.cinfo;
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, &job.buffer, &job.size);
  cinfo->image_width = static_cast<JDIMENSION>(job.width);
  cinfo->image_height = static_cast<JDIMENSION>(job.height);
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  // Needs the input colour space set above, and must come before the quality, because it resets
  // the quantisation tables.
  jpeg_set_defaults(cinfo);  // YCbCr with 4:2:0 sampling
  jpeg_set_quality(cinfo, kJpegQuality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, which ends the loop.
  while (cinfo->next_scanline < cinfo->image_height) {
    // The row type is not const, though the compressor only reads from it. Row 2 of a 320-wide
    // picture starts at byte 1920.
    JSAMPROW row = const_cast<JSAMPLE*>(job.rgb) +
                   static_cast<std::size_t>(cinfo->next_scanline) * job.width * 3;
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
}

Error encodeJpeg90(const std::vector<std::uint8_t>& rgb, int width, int height, std::string& out) {
  JpegErrorManager errors;
  JpegCompressPtr cinfo(new jpeg_compress_struct{});
  // Set before the step runs, because creating the compressor can already report an error.
  cinfo->err = jpegErrors(errors);
  JpegJob job{cinfo.get(), rgb.data(), width, height, nullptr, 0};
  const bool written = runJpegStep(errors, writeJpegStep, &job);
  if (written) out.assign(reinterpret_cast<const char*>(job.buffer), job.size);
  std::free(job.buffer);
  return written ? Error() : Error::Of(jpegErrorText(errors));
}

enum class Format { kRgbPng, kRgbaPng, kJpeg };

// Encodes the whole picture in memory before opening the file, so a failed encoding leaves an
// existing file untouched. The canvas is only read, but the noise advances rng, so writing one
// canvas twice gives different grain.
Error writePicture(const std::filesystem::path& path, Canvas& canvas, Format format, Random& rng,
                   float noise) {
  std::string file;
  Error err;
  if (format == Format::kJpeg) {
    err = encodeJpeg90(samples(canvas, rng, false, noise), canvas.width, canvas.height, file);
  } else {
    PngImage image;
    image.width = static_cast<std::uint32_t>(canvas.width);
    image.height = static_cast<std::uint32_t>(canvas.height);
    image.colorType =
        format == Format::kRgbaPng ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
    image.samples = samples(canvas, rng, format == Format::kRgbaPng, noise);
    err = encodePng(image, file);
  }
  if (err) return Error::Of(path.string() + ": " + err.text());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  // Closed before the check, so that a failure to flush the last bytes is noticed too.
  out.close();
  if (!out) return Error::Of("write " + path.string() + ": failed");
  return Error();
}

Error makeFolder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // A folder that already exists sets no error, so the tool can run again over its earlier output.
  if (ec) return Error::Of("mkdir " + path.string() + ": " + ec.message());
  return Error();
}

using Drawer = void (*)(Canvas&, Random&);

struct Category {
  const char* name;
  Drawer draw;
};

// Four 320x240 pictures a category: an RGB PNG, an RGBA PNG with
// transparent rounded corners, and two JPEGs under "jpg" and "jpeg".
Error writeDemo(const std::filesystem::path& root) {
  const Category categories[] = {
      {"leopard", drawLeopard}, {"cat", drawCat}, {"dog", drawDog}, {"car", drawCar}};
  const struct {
    Format format;
    const char* extension;
  } kinds[] = {{Format::kRgbPng, "png"},
               {Format::kRgbaPng, "png"},
               {Format::kJpeg, "jpg"},
               {Format::kJpeg, "jpeg"}};
  // Counts on through all categories, so no two pictures share a seed: leopard takes 1 to 4, cat 5
  // to 8, dog 9 to 12 and car 13 to 16.
  unsigned seed = 1;
  for (const Category& category : categories) {
    if (Error err = makeFolder(root / category.name)) return err;
    for (int i = 0; i < 4; ++i) {
      Random rng(seed++);
      Canvas canvas = makeCanvas(320, 240);
      category.draw(canvas, rng);
      if (kinds[i].format == Format::kRgbaPng) roundCorners(canvas, 24);
      const std::string name =
          std::string(category.name) + "-" + std::to_string(i + 1) + "." + kinds[i].extension;
      if (Error err = writePicture(root / category.name / name, canvas, kinds[i].format, rng, 3))
        return err;
    }
  }
  return Error();
}

// For each of "leopard" and "other", at 640x480 and 1920x1080: an RGB PNG,
// an RGBA PNG and a JPEG of the same scene.
Error writeBench(const std::filesystem::path& root) {
  const Category categories[] = {{"leopard", drawLeopard}, {"other", drawCar}};
  const int sizes[][2] = {{640, 480}, {1920, 1080}};
  unsigned seed = 100;
  for (const Category& category : categories) {
    if (Error err = makeFolder(root / category.name)) return err;
    for (const auto& size : sizes) {
      Random rng(seed++);
      Canvas canvas = makeCanvas(size[0], size[1]);
      category.draw(canvas, rng);
      const std::string suffix = std::to_string(size[0]) + "x" + std::to_string(size[1]);
      const std::filesystem::path folder = root / category.name;
      if (Error err =
              writePicture(folder / ("rgb-" + suffix + ".png"), canvas, Format::kRgbPng, rng, 4))
        return err;
      if (Error err =
              writePicture(folder / ("photo-" + suffix + ".jpg"), canvas, Format::kJpeg, rng, 4))
        return err;
      // Changes only alpha, so the colours stay those of the two files above. The radius is a
      // tenth of the height: 48 and 108 pixels.
      roundCorners(canvas, 0.1f * size[1]);
      if (Error err =
              writePicture(folder / ("rgba-" + suffix + ".png"), canvas, Format::kRgbaPng, rng, 4))
        return err;
    }
  }
  return Error();
}

}  // namespace
}  // namespace tessaly

namespace {

constexpr std::string_view kUsage =
    "usage: tessaly-imagegen OUT_DIR [--demo | --bench]\n"
    "\n"
    "Writes an image folder of generated pictures into OUT_DIR (created when\n"
    "missing), one sub-folder per category.\n"
    "\n"
    "  --demo    four categories (leopard, cat, dog, car) of four 320x240\n"
    "            pictures each, PNG and JPEG (the default)\n"
    "  --bench   \"leopard\" and \"other\", each an RGB PNG, an RGBA PNG and a\n"
    "            JPEG at 640x480 and 1920x1080, for the benchmark\n"
    "  -h, --help  this text\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Looked for before the arguments are checked, so a request for help succeeds wherever it
  // stands.
  for (std::string_view a : args) {
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
  }
  // One folder and at most one mode; an OUT_DIR that starts with "-" is
  // taken for a mistyped option rather than written.
  const bool shapeOk = !args.empty() && args.size() <= 2 && !args[0].starts_with("-");
  const std::string_view mode = args.size() == 2 ? args[1] : "--demo";
  // Wrong usage exits with 2, which sets it apart from a failed run's 1.
  if (!shapeOk || (mode != "--demo" && mode != "--bench")) {
    std::cerr << kUsage;
    return 2;
  }
  tessaly::Error err;
  // Turns exceptions, such as a failed allocation, into the same message and exit status as a
  // returned Error.
  try {
    const std::filesystem::path root = argv[1];
    err = mode == "--bench" ? tessaly::writeBench(root) : tessaly::writeDemo(root);
  } catch (const std::exception& e) {
    err = tessaly::Error::Of(e.what());
  }
  if (err) {
    std::cerr << "tessaly-imagegen: " << err.text() << "\n";
    return 1;
  }
  return 0;
}
