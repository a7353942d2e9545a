// tessaly-perturb: strongly perturbed serves of pictures, as a contact sheet or one file each.
#include "captcha/perturb.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/image_operations.h"
#include "adapters/jpeg_encoder.h"
#include "adapters/png_encoder.h"
#include "adapters/resample.h"
#include "captcha/pictures.h"

namespace tessaly {
namespace {

// The sheet shows the original plus this many serves, so 11 cells. The usage text in main spells
// the number out as "ten" and has to change with it.
constexpr int kServes = 10;
constexpr int kColumns = 4;
constexpr int kCell = 240;  // each picture fitted into a square this wide
// Pixels between neighbouring cells and also around the outer edge of the sheet.
constexpr int kGap = 6;

// Collects the JPEG in memory. Whatever out held before is discarded, and after an error it may
// hold a partial file, so callers must drop it then, as both do.
Error encodeToString(RowSource& rows, std::string& out) {
  out.clear();
  return encodeJpeg(rows, [&](std::string_view b) {
    out.append(b);
    return true;
  });
}

// `picture` as RGB, fitted into kCell x kCell by area averaging.
Picture cellOf(const Picture& picture) {
  auto whole = std::make_unique<PictureRows>(picture);
  const PictureSize size = fitWithin(picture.width, picture.height, kCell);
  std::unique_ptr<RowSource> rows = areaScaledRows(std::move(whole), size);
  Picture cell;
  (void)readAllRows(*rows, cell);  // rows of a picture in memory never fail
  // paste copies three bytes per pixel, so a cell of another kind is widened first: each byte is
  // taken as one grey sample and repeated for red, green and blue.
  if (cell.kind == Picture::Kind::kRgb8) return cell;
  Picture rgb{.kind = Picture::Kind::kRgb8, .width = cell.width, .height = cell.height};
  for (std::uint8_t g : cell.pixels) rgb.pixels.insert(rgb.pixels.end(), {g, g, g});
  return rgb;
}

// Cells fill left to right, then top to bottom, and a smaller picture is centred in its square.
// For index 5 and a 240x160 cell, column 1 and row 1 give x0 = 6 + 246 + 0 = 252 and y0 = 6 + 246
// + 40 = 292. The cell must be RGB and no larger than kCell each way, since nothing is clipped
// here.
void paste(const Picture& cell, int index, Picture& sheet) {
  const int x0 = kGap + (index % kColumns) * (kCell + kGap) + (kCell - cell.width) / 2;
  const int y0 = kGap + (index / kColumns) * (kCell + kGap) + (kCell - cell.height) / 2;
  for (int y = 0; y < cell.height; ++y) {
    std::copy_n(&cell.pixels[static_cast<std::size_t>(y) * cell.width * 3], cell.width * 3,
                &sheet.pixels[(static_cast<std::size_t>(y0 + y) * sheet.width + x0) * 3]);
  }
}

// The path's extension is what tells the decoder the format. A failure is already reported when
// nullopt comes back, so callers just return 1.
std::optional<Picture> readPicture(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::optional<DecodeResult> decoded = dataToImage(data, imageExtension(path));
  if (!decoded || decoded->error) {
    std::cerr << "tessaly-perturb: cannot decode " << path << "\n";
    return std::nullopt;
  }
  return std::move(decoded->picture);
}

// `count` serves of each picture as OUT_DIR/<picture's index>-<serve>.jpg.
int writeServes(int count, const std::string& outDir, const std::vector<std::string>& pictures,
                std::uint64_t seed) {
  // One generator runs through all pictures and serves without reseeding, so a serve can depend on
  // the count and on the pictures listed before it.
  std::mt19937_64 random(seed);
  for (std::size_t p = 0; p < pictures.size(); ++p) {
    std::optional<Picture> picture = readPicture(pictures[p]);
    // The first failure ends the run, and serves written before it stay on disk.
    if (!picture) return 1;
    for (int i = 0; i < count; ++i) {
      std::unique_ptr<RowSource> rows = strongPerturbRows(*picture, random);
      std::string jpeg;
      if (Error err = encodeToString(*rows, jpeg)) {
        std::cerr << "tessaly-perturb: " << err.text() << "\n";
        return 1;
      }
      // Opening the stream does not create directories, so outDir has to exist beforehand.
      std::ofstream(outDir + "/" + std::to_string(p) + "-" + std::to_string(i) + ".jpg",
                    std::ios::binary)
          << jpeg;
    }
  }
  return 0;
}

// Cell 0 holds the original and cells 1 to 10 the serves. The output file is opened only once the
// whole sheet is encoded, so an earlier failure leaves an existing file as it was.
int writeSheet(const std::string& in, const std::string& out, std::uint64_t seed) {
  std::optional<Picture> original = readPicture(in);
  if (!original) return 1;
  std::optional<DecodeResult> decoded = DecodeResult{std::move(*original), Error()};
  // Division rounded up: (10 + 1 + 3) / 4 = 3 rows for 11 cells.
  const int rowsOfCells = (kServes + 1 + kColumns - 1) / kColumns;
  // The leading gap is the left or top border and each cell brings the gap after it, giving 6 + 4
  // * 246 = 990 by 6 + 3 * 246 = 744 pixels.
  Picture sheet{.kind = Picture::Kind::kRgb8,
                .width = kGap + kColumns * (kCell + kGap),
                .height = kGap + rowsOfCells * (kCell + kGap)};
  // White background; paste touches only picture pixels, so gaps, margins and the unused twelfth
  // cell keep it.
  sheet.pixels.assign(static_cast<std::size_t>(sheet.width) * sheet.height * 3, 255);
  paste(cellOf(decoded->picture), 0, sheet);
  std::mt19937_64 random(seed);
  for (int i = 0; i < kServes; ++i) {
    // Each serve as a client receives it: perturbed, encoded and decoded.
    std::unique_ptr<RowSource> rows = strongPerturbRows(decoded->picture, random);
    std::string jpeg;
    if (Error err = encodeToString(*rows, jpeg)) {
      std::cerr << "tessaly-perturb: " << err.text() << "\n";
      return 1;
    }
    paste(cellOf(dataToImage(jpeg, "jpg")->picture), i + 1, sheet);
  }
  std::string bytes;
  Error err;
  // Every extension other than "png" gets JPEG data.
  if (imageExtension(out) == "png") {
    PngImage png{.width = static_cast<std::uint32_t>(sheet.width),
                 .height = static_cast<std::uint32_t>(sheet.height)};
    png.samples = sheet.pixels;
    err = encodePng(png, bytes);
  } else {
    PictureRows rows(sheet);
    err = encodeToString(rows, bytes);
  }
  if (err) {
    std::cerr << "tessaly-perturb: " << err.text() << "\n";
    return 1;
  }
  std::ofstream(out, std::ios::binary) << bytes;
  return 0;
}

}  // namespace
}  // namespace tessaly

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 4 && args[0] == "--serves") {
    const std::vector<std::string> pictures(args.begin() + 3, args.end());
    return tessaly::writeServes(std::stoi(args[1]), args[2], pictures, 1);
  }
  // Without a SEED argument the generator starts from 1, as it does for --serves.
  if (args.size() == 2 || args.size() == 3) {
    return tessaly::writeSheet(args[0], args[1], args.size() == 3 ? std::stoull(args[2]) : 1);
  }
  std::cerr << "usage: tessaly-perturb PICTURE OUT.jpg|OUT.png [SEED]\n"
               "       tessaly-perturb --serves COUNT OUT_DIR PICTURE...\n"
               "Writes PICTURE and ten strongly perturbed serves of it as one contact sheet;\n"
               "or COUNT serves of each PICTURE into OUT_DIR as INDEX-SERVE.jpg.\n";
  // 2 marks wrong usage, while the writers return 1 when a picture cannot be decoded or encoded.
  return 2;
}
