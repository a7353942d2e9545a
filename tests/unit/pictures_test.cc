// Picture serving by public name, on the in-memory store and a temporary image folder.
#include <gtest/gtest.h>

#include "captcha/pictures.h"
#include "store/memory_store.h"
#include "support/capture.h"
#include "support/jpeg_fixtures.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

std::string greyJpeg() {
  JpegFixture f;
  f.width = 8;
  f.height = 8;
  f.input = JCS_GRAYSCALE;
  f.stored = JCS_GRAYSCALE;
  f.samples.assign(64, 128);
  std::string out;
  EXPECT_FALSE(writeJpegFixture(f, out));
  return out;
}

class Pictures : public ::testing::Test {
 protected:
  void SetUp() override {
    images_.write("imgs/leopard/a.jpg", greyJpeg());
    images_.write("imgs/leopard/text.jpg", "not a picture");
    images_.write("imgs/leopard/anim.gif", "GIF89a");
    for (const char* real :
         {"leopard/a.jpg", "leopard/text.jpg", "leopard/anim.gif", "leopard/gone.jpg"}) {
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

}  // namespace
}  // namespace tessaly
