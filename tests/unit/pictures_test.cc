// Picture serving by public name, on the in-memory store and a temporary image folder.
#include "captcha/pictures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/jpeg_encoder.h"
#include "adapters/png_encoder.h"
#include "support/capture.h"
#include "support/jpeg_fixtures.h"
#include "support/memory_store.h"
#include "support/recording_metrics.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

// A grey PNG one row high: cheap at any width.
std::string greyRowPng(std::uint32_t width) {
  PngImage image;
  image.width = width;
  image.height = 1;
  image.colorType = SPNG_COLOR_TYPE_GRAYSCALE;
  image.samples.assign(width, 90);
  std::string out;
  EXPECT_FALSE(encodePng(image, out));
  return out;
}

class Pictures : public ::testing::Test {
 protected:
  void SetUp() override {
    images_.write("imgs/leopard/a.jpg", greyJpegFile(8, 8));
    images_.write("imgs/leopard/text.jpg", "not a picture");
    images_.write("imgs/leopard/anim.gif", "GIF89a");
    images_.write("imgs/leopard/widest.png", greyRowPng(kMaxJpegSide));
    images_.write("imgs/leopard/too-wide.png", greyRowPng(kMaxJpegSide + 1));
    images_.write("imgs/leopard/huge.png", "");
    EXPECT_EQ(::truncate(images_.file("imgs/leopard/huge.png").c_str(), kMaxPictureFileBytes + 1),
              0);
    EXPECT_EQ(::mkfifo(images_.file("imgs/leopard/pipe.png").c_str(), 0600), 0);
    images_.mkdir("imgs/leopard/folder.png");
    for (const char* real : {"leopard/a.jpg", "leopard/text.jpg", "leopard/anim.gif",
                             "leopard/gone.jpg", "leopard/widest.png", "leopard/too-wide.png",
                             "leopard/huge.png", "leopard/pipe.png", "leopard/folder.png"}) {
      EXPECT_FALSE(insertRecord(pictures_, ImgFakePath{"c1", real, std::string(real) + ".png"}));
    }
  }

  testing::TempDir images_;
  MemoryStore store_;
  Collection pictures_{&store_, "imgfakepath"};
  PictureServer server_{pictures_, images_.file("imgs"), 2};
};

// What one request gave: the outcome, the bytes sent, standard output and the log.
struct Served {
  PictureOutcome outcome;
  std::string bytes, printed, logged;
};

Served serve(PictureServer& server, const std::string& name) {
  Served s;
  testing::LogCapture log;
  {
    testing::FdCapture out;  // gtest writes to standard output too: the capture ends first
    PictureBytes jpeg;
    s.outcome = server.servePicture(name, jpeg);
    if (jpeg) s.bytes = *jpeg;
    s.printed = out.text();
  }
  s.logged = log.text();
  return s;
}

TEST_F(Pictures, EachOutcomePrintsAndLogsWhatItShould) {
  const std::string folder = images_.file("imgs");
  struct Case {
    const char* name;
    PictureOutcome outcome;
    std::string printed;  // standard output, exactly
    const char* logged;   // a part of the process log ("" when nothing is wanted)
  };
  const Case cases[] = {
      {"leopard/a.jpg.png", PictureOutcome::kServed, folder + "/leopard/a.jpg\n", ""},
      // A failed look-up returns at once: no path line, no read of the image folder.
      {"never-handed-out.png", PictureOutcome::kNotFound, "", " not found\n"},
      {"leopard/text.jpg.png", PictureOutcome::kNotFound, folder + "/leopard/text.jpg\njpeg: ", ""},
      {"leopard/anim.gif.png", PictureOutcome::kNotFound, folder + "/leopard/anim.gif\n",
       "no decoder for this extension"},
      {"leopard/gone.jpg.png", PictureOutcome::kNotFound, folder + "/leopard/gone.jpg\n",
       "no such file or directory"},
      {"leopard/widest.png.png", PictureOutcome::kServed, folder + "/leopard/widest.png\n", ""},
      // Wider than JPEG can be written: the encoder refuses before any byte.
      {"leopard/too-wide.png.png", PictureOutcome::kNotFound, folder + "/leopard/too-wide.png\n",
       "more than 65500 pixels wide or high"},
      // Refused from its size, and a pipe without waiting for a writer.
      {"leopard/huge.png.png", PictureOutcome::kNotFound, folder + "/leopard/huge.png\n",
       "larger than 67108864 bytes"},
      {"leopard/pipe.png.png", PictureOutcome::kNotFound, folder + "/leopard/pipe.png\n",
       "not a regular file"},
      {"leopard/folder.png.png", PictureOutcome::kNotFound, folder + "/leopard/folder.png\n",
       "not a regular file"},
  };
  auto check = [&](const Case& c) {
    Served s = serve(server_, c.name);
    EXPECT_EQ(s.outcome, c.outcome);
    EXPECT_EQ(s.printed.substr(0, c.printed.size()), c.printed);
    EXPECT_NE(s.logged.find(c.logged), std::string::npos) << s.logged;
    if (c.outcome == PictureOutcome::kServed) {
      EXPECT_EQ(s.bytes.substr(0, 3), "\xFF\xD8\xFF");
      EXPECT_EQ(s.printed, c.printed) << "nothing else is printed";
    } else {
      EXPECT_EQ(s.bytes, "") << "nothing is sent on a failure";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST_F(Pictures, TheSameNameGivesTheSameBytesAndAnUnreachableStoreNothing) {
  Served first = serve(server_, "leopard/a.jpg.png");
  Served second = serve(server_, "leopard/a.jpg.png");
  EXPECT_EQ(first.bytes, second.bytes);
  store_.failWith(Error::Of("find in imgfakepath: no reachable servers"));
  Served down = serve(server_, "leopard/a.jpg.png");
  EXPECT_EQ(down.outcome, PictureOutcome::kNotFound);
  EXPECT_EQ(down.printed, "");
  EXPECT_NE(down.logged.find("no reachable servers"), std::string::npos);
}

TEST_F(Pictures, EachTranscodeHoldsItsSlotInTheMetricsWhateverItsOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"leopard/a.jpg.png", {"transcode start", "transcode end"}},
      // The slot is taken before the file is read, so these hold one too.
      {"leopard/text.jpg.png", {"transcode start", "transcode end"}},
      {"leopard/gone.jpg.png", {"transcode start", "transcode end"}},
      // A name that is not stored never reaches a slot.
      {"unknown.png", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingMetrics metrics;
    PictureServer server{pictures_, images_.file("imgs"), 2, metrics};
    (void)serve(server, c.name);
    EXPECT_EQ(metrics.events(), c.events);
  }
}

}  // namespace
}  // namespace tessaly
