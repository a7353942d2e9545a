// Not a floor: the service's own picture work, timed in process over many runs: a plain transcode,
// perturbed serves from a decoded picture kept between serves (as with decodedCacheMiB), and a
// transcode scaled to fit a side (pictureMaxSide).
//   tessaly-bench-perturb FILE RUNS MAX_SIDE
// prints "plain_ms=M plain_bytes=B encode_ms=M faint_ms=M faint_bytes=B strong_ms=M
// strong_bytes=B strong_rows_ms=M strong_decode_ms=M sized_ms=M sized_bytes=B sized_width=W
// sized_height=H strong_sized_ms=M strong_sized_rows_ms=M", where the _rows_ms figures are the
// strong perturbation alone (its rows made, not encoded) and the strong_sized ones start from the
// picture decoded at MAX_SIDE, as the service keeps it with pictureMaxSide.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "adapters/image_operations.h"
#include "adapters/jpeg_encoder.h"
#include "adapters/transcode.h"
#include "captcha/perturb.h"
#include "captcha/pictures.h"
#include "stats.h"

namespace {

using tessaly::bench::Clock;

// Runs each kind of picture work RUNS times through one helper, then prints median times and
// output sizes. The file is read into memory once. The encode, faint and strong runs share one
// picture decoded up front, so their times leave decoding out, while the plain, strong_decode and
// sized runs start from the file's bytes each time. A failed run ends the program before the
// figures are printed.
struct Timed {
  double medianMs = 0;
  std::size_t bytes = 0;
};

template <typename Work>
Timed timed(long runs, Work work) {
  std::vector<double> ms;
  std::string out;
  for (long i = 0; i < runs; ++i) {
    // The sinks append, so without this the sizes would add up: three runs of 1000 bytes would
    // report 3000. It comes before the clock starts and is not timed.
    out.clear();
    const auto start = Clock::now();
    if (!work(out)) {
      std::cerr << "tessaly-bench-perturb: a run failed\n";
      std::exit(1);
    }
    ms.push_back(tessaly::bench::millisSince(start));
  }
  // The time is the median of the runs, the size that of the last one: 5, 9 and 7 ms give 7.
  return {tessaly::bench::median(ms), out.size()};
}

// Every row of `rows`, made and dropped; false on an error.
bool drain(tessaly::RowSource& rows) {
  for (int y = 0; y < rows.height(); y += tessaly::kMaxRowsPerRead) {
    const std::uint8_t* got = nullptr;
    if (rows.nextRows(std::min(tessaly::kMaxRowsPerRead, rows.height() - y), got)) return false;
  }
  return true;
}

tessaly::ByteSink into(std::string& out) {
  // The sink holds a reference, so `out` must outlive it; the string in timed does, as it is
  // declared outside the loop.
  return [&out](std::string_view b) {
    out.append(b);
    return true;
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tessaly-bench-perturb FILE RUNS MAX_SIDE\n";
    return 2;
  }
  const std::string path = argv[1];
  const long runs = tessaly::bench::countArg(argv[2]);
  const int maxSide = static_cast<int>(tessaly::bench::countArg(argv[3]));
  std::ifstream file(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string_view extension = tessaly::imageExtension(path);
  using tessaly::TranscodeResult;

  const Timed plain = timed(runs, [&](std::string& out) {
    return tessaly::transcodeToJpeg(data, extension, into(out)).status ==
           TranscodeResult::Status::kDone;
  });
  std::optional<tessaly::DecodeResult> decoded = tessaly::dataToImage(data, extension);
  if (!decoded || decoded->error) {
    std::cerr << "tessaly-bench-perturb: cannot decode " << path << "\n";
    return 1;
  }
  const tessaly::Picture& picture = decoded->picture;
  std::mt19937_64 random(1);
  // The encoder alone on the kept picture: what no perturbation can save.
  const Timed encode = timed(runs, [&](std::string& out) {
    tessaly::PictureRows whole(picture);
    return !tessaly::encodeJpeg(whole, into(out));
  });
  const Timed faint = timed(runs, [&](std::string& out) {
    tessaly::PictureRows whole(picture);
    std::unique_ptr<tessaly::RowSource> rows = tessaly::perturbRows(whole, random);
    return !tessaly::encodeJpeg(*rows, into(out));
  });
  const Timed strong = timed(runs, [&](std::string& out) {
    std::unique_ptr<tessaly::RowSource> rows = tessaly::strongPerturbRows(picture, random);
    return !tessaly::encodeJpeg(*rows, into(out));
  });
  const Timed strongRows = timed(runs, [&](std::string&) {
    std::unique_ptr<tessaly::RowSource> rows = tessaly::strongPerturbRows(picture, random);
    return drain(*rows);
  });
  // A miss of the decoded pictures: the whole decode first.
  const Timed strongDecode = timed(runs, [&](std::string& out) {
    std::optional<tessaly::DecodeResult> d = tessaly::dataToImage(data, extension);
    if (!d || d->error) return false;
    std::unique_ptr<tessaly::RowSource> rows = tessaly::strongPerturbRows(d->picture, random);
    return !tessaly::encodeJpeg(*rows, into(out));
  });
  std::string sizedOut;
  const Timed sized = timed(runs, [&](std::string& out) {
    const bool done = tessaly::transcodeToJpeg(data, extension, into(out), {}, maxSide).status ==
                      TranscodeResult::Status::kDone;
    sizedOut = out;
    return done;
  });
  std::optional<tessaly::DecodeResult> small = tessaly::dataToImage(sizedOut, "jpg");
  // The picture as the service decodes and keeps it at MAX_SIDE.
  tessaly::Picture tile;
  {
    std::unique_ptr<tessaly::RowSource> rows;
    std::optional<tessaly::Error> opened = tessaly::imageRows(data, extension, rows, maxSide);
    if (!opened || *opened || tessaly::readAllRows(*rows, tile)) {
      std::cerr << "tessaly-bench-perturb: cannot decode " << path << " at " << maxSide << "\n";
      return 1;
    }
  }
  const Timed strongSized = timed(runs, [&](std::string& out) {
    std::unique_ptr<tessaly::RowSource> rows = tessaly::strongPerturbRows(tile, random, maxSide);
    return !tessaly::encodeJpeg(*rows, into(out));
  });
  const Timed strongSizedRows = timed(runs, [&](std::string&) {
    std::unique_ptr<tessaly::RowSource> rows = tessaly::strongPerturbRows(tile, random, maxSide);
    return drain(*rows);
  });
  std::cout << "plain_ms=" << plain.medianMs << " plain_bytes=" << plain.bytes
            << " encode_ms=" << encode.medianMs << " faint_ms=" << faint.medianMs
            << " faint_bytes=" << faint.bytes << " strong_ms=" << strong.medianMs
            << " strong_bytes=" << strong.bytes << " strong_rows_ms=" << strongRows.medianMs
            << " strong_decode_ms=" << strongDecode.medianMs << " sized_ms=" << sized.medianMs
            << " sized_bytes=" << sized.bytes << " sized_width=" << small->picture.width
            << " sized_height=" << small->picture.height
            << " strong_sized_ms=" << strongSized.medianMs
            << " strong_sized_rows_ms=" << strongSizedRows.medianMs << "\n";
  return 0;
}
