// The encoded-picture cache: exact replies for every picture kind, content changes, the budget, one
// encoding per content.
#include "captcha/picture_cache.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "adapters/png_encoder.h"
#include "captcha/pictures.h"
#include "support/capture.h"
#include "support/image_kinds.h"
#include "support/jpeg_fixtures.h"
#include "support/memory_store.h"
#include "support/recording_metrics.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

// Odd sizes: partial JPEG blocks and MCUs, uneven Adam7 passes.
constexpr int kW = 37, kH = 23;

// Builds a PNG of kind `k` from fixed arithmetic, so each call for one kind encodes the same
// samples. Tests call it repeatedly through everyKind() and rely on that.
std::string pngOf(const testing::PngKind& k) {
  PngImage img{.width = kW,
               .height = kH,
               .colorType = k.colorType,
               .bitDepth = k.bitDepth,
               .interlaced = k.interlaced};
  const int channels = k.colorType == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
                       : k.colorType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                       : k.colorType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                        : 1;
  // PNG rows start on a byte boundary, so the bits of a row are rounded up. A 1-bit grey row is
  // (37 + 7) / 8 = 5 bytes, and a 16-bit RGBA row is 296.
  const std::size_t rowBytes = (std::size_t{kW} * channels * k.bitDepth + 7) / 8;
  img.samples.resize(rowBytes * kH);
  // Adds 13 for each row passed, so rows are not simply a continued ramp. With 5-byte rows, byte 5
  // opens row 1 and gets 35 + 13 = 48. The cast wraps larger values modulo 256.
  for (std::size_t i = 0; i < img.samples.size(); ++i)
    img.samples[i] = static_cast<std::uint8_t>(i * 7 + i / rowBytes * 13);
  // The samples are arbitrary bits, so the palette needs an entry for every value the depth can
  // hold, or some pixel would index past its end. A depth of 2 gives 4 entries.
  if (k.colorType == SPNG_COLOR_TYPE_INDEXED) {
    for (unsigned i = 0; i < (1u << k.bitDepth); ++i)
      img.palette.push_back({static_cast<std::uint8_t>(i * 53),
                             static_cast<std::uint8_t>(i * 97 + 30),
                             static_cast<std::uint8_t>(255 - i), 0});
  }
  if (k.trns) {
    spng_trns t{};
    t.gray = t.red = 7, t.green = 14, t.blue = 21;
    // The alpha table may not be longer than the palette: a depth of 1 gives 2 entries, while
    // depths of 4 and 8 stop at 10. The PNG standard makes palette entries beyond the table
    // opaque, so the deeper kinds mix both sorts.
    t.n_type3_entries =
        k.colorType == SPNG_COLOR_TYPE_INDEXED ? std::min(10u, 1u << k.bitDepth) : 0;
    for (unsigned i = 0; i < t.n_type3_entries; ++i)
      t.type3_alpha[i] = static_cast<std::uint8_t>(i * 28);
    img.transparency = t;
  }
  std::string out;
  // A failed encoding is recorded as a test failure but does not stop the test; the caller still
  // gets whatever `out` holds.
  const Error err = encodePng(img, out);
  EXPECT_FALSE(err) << err.text();
  return out;
}

// The JPEG counterpart of pngOf: the samples depend only on their index, so repeated calls for one
// kind start from identical input.
std::string jpegOf(const testing::JpegKind& k) {
  JpegFixture f{.width = kW,
                .height = kH,
                .input = k.input,
                .stored = k.stored,
                .progressive = k.progressive,
                .arithmetic = k.arithmetic};
  // Any input colour space other than grey and RGB is filled as four samples a pixel.
  const int channels = k.input == JCS_GRAYSCALE ? 1 : k.input == JCS_RGB ? 3 : 4;
  f.samples.resize(std::size_t{kW} * kH * channels);
  // The ramp repeats after 251 samples. That is no multiple of a row's 37, 111 or 148 samples, so
  // neighbouring rows differ.
  for (std::size_t i = 0; i < f.samples.size(); ++i)
    f.samples[i] = static_cast<std::uint8_t>(i * 3 % 251);
  std::string out;
  const Error err = writeJpegFixture(f, out);
  EXPECT_FALSE(err) << err.text();
  return out;
}

// One file of each kind the decoders read, under the name it is stored as.
std::vector<std::pair<std::string, std::string>> everyKind() {
  std::vector<std::pair<std::string, std::string>> files;
  // PNG kinds come first and JPEG kinds last, and tests depend on it: they take front() and the
  // low indexes, up to files[3], as PNG and back() as JPEG.
  for (const testing::PngKind& k : testing::kPngKinds)
    files.emplace_back(std::string(k.name) + ".png", pngOf(k));
  for (const testing::JpegKind& k : testing::kJpegKinds)
    files.emplace_back(std::string(k.name) + ".jpg", jpegOf(k));
  return files;
}

// Sets up two servers over the same collection and folder, one with the cache and one without. The
// uncached server supplies the expected reply and leaves the cache untouched. Members are built in
// declaration order, so the store, collection, folder and cache must stay above the servers that
// use them.
class CachedPictures : public ::testing::Test {
 protected:
  // Writes `content` as leopard/`file` and stores a public name for it.
  std::string put(const std::string& file, const std::string& content) {
    images_.write("imgs/leopard/" + file, content);
    // The counter keeps public names distinct even when a file name is reused. The public name
    // ends in .png whatever the file is, so the decoder has to be chosen from the stored real
    // path.
    const std::string fake = "pic-" + std::to_string(next_++) + ".png";
    EXPECT_FALSE(insertRecord(pictures_, ImgFakePath{"c1", "leopard/" + file, fake}));
    return fake;
  }

  testing::TempDir images_;
  MemoryStore store_;
  Collection pictures_{&store_, "imgfakepath"};
  // 64 MiB, far more than these small pictures need, so the entry counts the tests expect are not
  // disturbed by eviction.
  PictureCache cache_{64 << 20};
  PictureServer cached_{pictures_, images_.file("imgs"), 2, noMetrics(), &cache_};
  PictureServer uncached_{pictures_, images_.file("imgs"), 2};
  int next_ = 0;
};

// What one request gave: the outcome, the bytes and standard output.
struct Reply {
  PictureOutcome outcome;
  std::string bytes, printed;
};

// Runs one request with the log and standard output captured, so the path line can be compared
// along with the bytes.
Reply serve(PictureServer& server, const std::string& name) {
  Reply r;
  testing::LogCapture log;
  testing::FdCapture out;
  PictureBytes jpeg;
  r.outcome = server.servePicture(name, jpeg);
  // A request that was not served may leave the pointer null; `bytes` then stays empty, which lets
  // failed replies be compared too.
  if (jpeg) r.bytes = *jpeg;
  r.printed = out.text();
  return r;
}

void expectSameReply(const Reply& got, const Reply& want) {
  EXPECT_EQ(got.outcome, want.outcome);
  // Compares inside EXPECT_TRUE so that a mismatch reports the two sizes instead of dumping binary
  // data.
  EXPECT_TRUE(got.bytes == want.bytes)
      << got.bytes.size() << " bytes against " << want.bytes.size();
  // A hit must print the same path line as a miss.
  EXPECT_EQ(got.printed, want.printed);
}

TEST_F(CachedPictures, EveryKindGivesTheBytesOfAFreshTranscodeOnMissAndHit) {
  const auto files = everyKind();
  for (const auto& [file, content] : files) {
    SCOPED_TRACE(file);
    const std::string name = put(file, content);
    // Served without the cache, so the first request to `cached_` below is still a miss.
    const Reply fresh = serve(uncached_, name);
    EXPECT_EQ(fresh.outcome, PictureOutcome::kServed);
    // These are the opening bytes of a JPEG stream: PNG files are also answered as JPEG.
    EXPECT_EQ(fresh.bytes.substr(0, 3), "\xFF\xD8\xFF");
    expectSameReply(serve(cached_, name), fresh);  // the miss
    expectSameReply(serve(cached_, name), fresh);  // the hit
  }
  // One entry per kind shows that the second request added nothing and that no two kinds share a
  // key.
  EXPECT_EQ(cache_.entries(), files.size());
}

// The file is read on every request: what is on disk now decides the reply.
TEST_F(CachedPictures, AFileChangedRemovedOrBrokenInPlaceIsServedAsOnDisk) {
  const auto files = everyKind();
  const std::string name = put("a.png", files[0].second);
  const std::string before = serve(cached_, name).bytes;
  struct Case {
    const char* name;
    const std::string* content;  // nullptr: the file is removed
    PictureOutcome outcome;
  };
  const std::string broken = "not a picture";
  const Case cases[] = {
      {"another picture", &files[3].second, PictureOutcome::kServed},
      {"bytes no decoder takes", &broken, PictureOutcome::kNotFound},
      {"the file removed", nullptr, PictureOutcome::kNotFound},
      {"the first picture again", &files[0].second, PictureOutcome::kServed},
  };
  // Changes the file under an unchanged public name, takes the uncached reply as the truth, then
  // asks the cached server twice. For a failure the second request shows that the first one left
  // nothing behind to serve.
  auto check = [&](const Case& c) {
    if (c.content) {
      images_.write("imgs/leopard/a.png", *c.content);
    } else {
      std::filesystem::remove(images_.file("imgs/leopard/a.png"));
    }
    const Reply want = serve(uncached_, name);
    EXPECT_EQ(want.outcome, c.outcome);
    expectSameReply(serve(cached_, name), want);
    expectSameReply(serve(cached_, name), want);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
  // Guards the test itself: if both pictures encoded to the same bytes, a stale reply after the
  // first change would go unnoticed.
  EXPECT_NE(serve(uncached_, put("b.png", files[3].second)).bytes, before);
  // The two entries are files[0] and files[3]. Putting the first picture back finds its old entry,
  // since keys come from content and not from the path.
  EXPECT_EQ(cache_.entries(), 2u) << "failures are never kept";
}

// The extension chooses the decoder: the same bytes under another one are
// not the same picture.
TEST_F(CachedPictures, TheSameBytesUnderAnotherExtensionAreDecodedByIt) {
  const std::string jpeg = everyKind().back().second;
  const std::string png = everyKind().front().second;
  struct Case {
    const char* file;
    const std::string* content;
    PictureOutcome outcome;
  };
  // The order matters: each content is served under its proper extension before the wrong one is
  // tried. If the key left out the extension, jpeg-inside.png would hit the entry of a.jpg and be
  // served.
  const Case cases[] = {
      {"a.jpg", &jpeg, PictureOutcome::kServed},
      {"jpeg-inside.png", &jpeg, PictureOutcome::kNotFound},
      {"a.jpeg", &jpeg, PictureOutcome::kServed},
      {"b.png", &png, PictureOutcome::kServed},
      {"png-inside.jpg", &png, PictureOutcome::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string name = put(c.file, *c.content);
    const Reply want = serve(uncached_, name);
    EXPECT_EQ(want.outcome, c.outcome);
    expectSameReply(serve(cached_, name), want);
  }
  EXPECT_FALSE(contentKey(jpeg, "jpg") == contentKey(jpeg, "png"));
}

// Perturbed serves differ from one request to the next: none is kept.
TEST_F(CachedPictures, PerturbedServesKeepNothing) {
  const std::string name = put("a.jpg", everyKind().back().second);
  CaptchaOptions perturbing;
  perturbing.perturbPictures = true;
  // This server is handed the cache like any other, so the zero entries below show that it chose
  // not to store, not that it had nowhere to.
  PictureServer perturbed{pictures_, images_.file("imgs"), 2, noMetrics(), &cache_, perturbing};
  for (int i = 0; i < 2; ++i) EXPECT_EQ(serve(perturbed, name).outcome, PictureOutcome::kServed);
  EXPECT_EQ(cache_.entries(), 0u);
}

// Requests from many threads at once over two slots, for two contents:
// every reply is the fresh transcode's bytes, and each content is kept once.
TEST_F(CachedPictures, ConcurrentRequestsGetTheFreshBytes) {
  const auto files = everyKind();
  const std::string names[] = {put("a.png", files[0].second), put("b.jpg", files.back().second)};
  // The expected bytes are made before any thread starts and are only read afterwards, so the
  // threads can share them without a lock.
  const std::string want[] = {serve(uncached_, names[0]).bytes, serve(uncached_, names[1]).bytes};
  constexpr int kThreads = 8, kEach = 4;
  // Each thread writes only its own element, so no lock is needed. gtest checks wait until the
  // threads have joined.
  std::vector<int> wrong(kThreads, 0);
  {
    // Standard output belongs to the whole process, so one capture spans all the threads instead
    // of one per request as in serve(). The block ends it before the checks report.
    testing::FdCapture out;  // the path lines
    testing::LogCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          PictureBytes jpeg;
          // Neighbouring threads start on different pictures and then alternate: thread 0 asks for
          // 0, 1, 0, 1 and thread 1 for 1, 0, 1, 0. Each content gets 16 of the 32 requests.
          const int k = (t + i) % 2;
          // The outcome is tested first, so `jpeg` is dereferenced only after a served reply.
          if (cached_.servePicture(names[k], jpeg) != PictureOutcome::kServed || *jpeg != want[k]) {
            ++wrong[t];
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_EQ(cache_.entries(), 2u);
}

// The slot is given back before servePicture returns: a caller holding
// unsent bytes keeps no other request from a slot.
TEST_F(CachedPictures, UnsentRepliesHoldNoTranscodeSlot) {
  const auto files = everyKind();
  PictureServer oneSlot{pictures_, images_.file("imgs"), 1};
  std::vector<PictureBytes> unsent;
  testing::FdCapture out;  // the path lines
  for (std::size_t i = 0; i < 3; ++i) {
    PictureBytes jpeg;
    EXPECT_EQ(oneSlot.servePicture(put("p" + std::to_string(i) + ".png", files[i].second), jpeg),
              PictureOutcome::kServed);
    // Keeps the bytes alive across the following requests. If they carried the slot with them, the
    // only slot would be gone before the second request.
    unsent.push_back(jpeg);
  }
  EXPECT_EQ(unsent.size(), 3u);
}

PictureBytes bytesOf(std::size_t size) { return std::make_shared<const std::string>(size, 'j'); }

ContentKey keyOf(int n) { return contentKey("content " + std::to_string(n)); }

constexpr std::size_t kEntry = 1000;

TEST(PictureCache, TheBudgetHoldsAndTheLeastRecentlyUsedGoFirst) {
  // An entry is charged its bytes plus a fixed overhead, so the budget has to be worked out from
  // both.
  const std::size_t cost = kEntry + PictureCache::kEntryOverhead;
  // The spare half is too small for a fourth entry, yet leaves room for the overhead of the last
  // step's single large one.
  const std::size_t budget = 3 * cost + cost / 2;  // room for three entries
  PictureCache cache(budget);
  int made = 0;
  // Counts runs of the maker, which is how a step tells a hit from a miss. The wait callback is
  // empty because a single thread never finds another one making its key.
  auto get = [&](int n, std::size_t size = kEntry) {
    return cache.getOrMake(
        keyOf(n), [&] { return ++made, bytesOf(size); }, [] {});
  };
  struct Step {
    const char* name;
    int key;
    std::size_t size;
    bool wantMade;  // the maker ran
    std::size_t wantEntries;
  };
  // The steps build on each other. After keys 1, 2, 3 and 1 again, key 2 is the oldest, so 4
  // evicts it; when 2 returns, 3 is the oldest and goes. Key 5 alone exceeds the budget and must
  // leave the three entries in place. Key 6 leaves less than one ordinary cost free, so nothing
  // can stay beside it.
  const Step steps[] = {
      {"first", 1, kEntry, true, 1},
      {"second", 2, kEntry, true, 2},
      {"third", 3, kEntry, true, 3},
      {"the first again, now the most recent", 1, kEntry, false, 3},
      {"a fourth evicts the second", 4, kEntry, true, 3},
      {"the first is still kept", 1, kEntry, false, 3},
      {"the second was evicted", 2, kEntry, true, 3},
      {"one larger than the budget is made", 5, 4 * cost, true, 3},
      {"and not kept", 5, 4 * cost, true, 3},
      {"one that takes the whole budget evicts all else", 6, 3 * cost, true, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const int before = made;
    // Holds for the oversized entry too: the caller gets its bytes even though they are not kept.
    EXPECT_EQ(get(s.key, s.size)->size(), s.size);
    EXPECT_EQ(made - before, s.wantMade ? 1 : 0);
    EXPECT_EQ(cache.entries(), s.wantEntries);
    EXPECT_LE(cache.used(), budget);
  }
}

// A hit is found from the file's hash alone: it takes no transcode slot.
TEST_F(CachedPictures, OnlyAMissHoldsATranscodeSlot) {
  const auto files = everyKind();
  testing::RecordingMetrics metrics;
  PictureServer server{pictures_, images_.file("imgs"), 2, metrics, &cache_};
  const std::string name = put(files[0].first, files[0].second);
  const std::vector<std::string> transcode{"transcode start", "transcode end"};
  struct Step {
    const char* name;
    std::vector<std::string> wantEvents;
  };
  const Step steps[] = {{"the miss", transcode}, {"a hit", {}}, {"another hit", {}}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The recorder accumulates over all steps, so only the events after this mark belong to the
    // current one.
    const std::size_t before = metrics.events().size();
    EXPECT_EQ(serve(server, name).outcome, PictureOutcome::kServed);
    // Held in one named vector so that both iterators below come from the same object.
    const std::vector<std::string> events = metrics.events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before),
                                       events.end()),
              step.wantEvents);
  }
}

TEST(PictureCache, AKeyMadeInPiecesIsTheKeyOfTheWhole) {
  const std::string big(600000, 'b');
  struct Case {
    const char* name;
    std::string content;
    std::string extension;
    std::vector<std::size_t> cuts;  // where the pieces end, in order
  };
  // Cuts are end offsets and must not decrease, and the last must equal the content's length or
  // the tail would go unhashed. For "abcdef", {0, 2, 2, 6} feeds "", "ab", "" and "cdef". The
  // first case never calls update at all.
  const Case cases[] = {
      {"nothing", "", "png", {}},
      {"one piece", "abc", "png", {3}},
      {"empty pieces among others", "abcdef", "jpg", {0, 2, 2, 6}},
      {"no extension", "abcdef", "", {1, 5, 6}},
      {"pieces larger than the hash's own blocks", big, "png", {1, 262144, 524288, 600000}},
  };
  auto check = [](const Case& c) {
    ContentHasher hasher(c.extension);
    std::size_t from = 0;
    for (std::size_t cut : c.cuts) {
      hasher.update(std::string_view(c.content).substr(from, cut - from));
      from = cut;
    }
    EXPECT_EQ(hasher.key(), contentKey(c.content, c.extension));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(PictureCache, ContentKeysDifferWithTheContent) {
  EXPECT_EQ(contentKey("abc"), contentKey(std::string("abc")));
  EXPECT_FALSE(contentKey("abc") == contentKey("abd"));
  // A single zero byte is content of length one and must not be taken for an empty string.
  EXPECT_FALSE(contentKey("") == contentKey(std::string(1, '\0')));
}

// Threads missing the same content together: the first makes it while the
// others wait (each has called beforeWait) and share its result; when the
// first fails each of the others makes its own.
TEST(PictureCache, ConcurrentMissesOfOneContentMakeItOnce) {
  constexpr int kThreads = 6;
  struct Case {
    const char* name;
    bool fails;
    int wantMade;
  };
  const Case cases[] = {{"the maker succeeds", false, 1}, {"the maker fails", true, kThreads}};
  auto check = [&](const Case& c) {
    PictureCache cache(1 << 20);
    std::mutex mu;
    std::condition_variable cv;
    int waiting = 0, made = 0;
    bool first = true;
    // Counts its runs under `mu`. Only the first run blocks, until the other five threads have
    // reported that they are about to wait, which forces the misses to overlap. The wait releases
    // `mu`, so beforeWait can take it. In the failing case later runs go straight through.
    auto make = [&]() -> PictureBytes {
      std::unique_lock lock(mu);
      ++made;
      if (std::exchange(first, false)) cv.wait(lock, [&] { return waiting == kThreads - 1; });
      return c.fails ? nullptr : bytesOf(10);
    };
    auto beforeWait = [&] {
      std::lock_guard lock(mu);
      ++waiting;
      cv.notify_all();
    };
    // Sized before the threads start, so each can store into its own element without the vector
    // moving.
    std::vector<PictureBytes> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { got[t] = cache.getOrMake(keyOf(7), make, beforeWait); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(made, c.wantMade);
    // Five in both cases: a thread that makes its own after the first failure does not report a
    // second wait.
    EXPECT_EQ(waiting, kThreads - 1);
    for (int t = 0; t < kThreads; ++t) {
      if (c.fails) {
        EXPECT_EQ(got[t], nullptr) << "thread " << t;
      } else {
        // Compares pointers, not contents: the threads must hold the very same string, not equal
        // copies.
        EXPECT_EQ(got[t], got[0]) << "thread " << t << " shares the one encoding";
      }
    }
    // A null result is handed to its caller but leaves no entry.
    EXPECT_EQ(cache.entries(), c.fails ? 0u : 1u);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
}  // namespace tessaly
