// Kept audio recordings: each served a few times from one rendering, and the bound on renderings at
// once.
#include "captcha/audio_recordings.h"

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tessaly {
namespace {

using Outcome = AudioRecordings::Outcome;

// A renderer that counts its calls and makes `bytes` (null: a failure).
struct CountingRender {
  std::atomic<int> calls{0};
  // With the call number added, the first nine renderings are 1001 bytes each, the size the budget
  // test counts on.
  std::string bytes = std::string(1000, 'w');
  bool fails = false;
  std::function<SharedBytes()> fn() {
    // The returned function holds a pointer to this object, so the object must outlive each
    // serve() that is given it.
    return [this]() -> SharedBytes {
      ++calls;
      if (fails) return nullptr;
      // The call number makes a second rendering differ from the first, so equal bytes show that
      // nothing was rendered again.
      return std::make_shared<const std::string>(bytes + std::to_string(calls));
    };
  }
};

TEST(AudioRecordings, OneRenderingServesEveryFetchUntilTheyAreSpent) {
  AudioRecordings recordings;
  CountingRender render;
  SharedBytes first;
  ASSERT_EQ(recordings.serve("a.wav", render.fn(), first), Outcome::kServed);
  // Starts at 1 because the serve() above already used one fetch.
  for (int i = 1; i < kFetchesPerRecording; ++i) {
    SharedBytes again;
    ASSERT_EQ(recordings.serve("a.wav", render.fn(), again), Outcome::kServed);
    EXPECT_EQ(*again, *first);
  }
  SharedBytes none;
  EXPECT_EQ(recordings.serve("a.wav", render.fn(), none), Outcome::kSpent);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(render.calls, 1);
  EXPECT_EQ(recordings.kept(), 0u) << "a spent recording is not kept";
  SharedBytes other;
  EXPECT_EQ(recordings.serve("b.wav", render.fn(), other), Outcome::kServed);
  EXPECT_EQ(render.calls, 2) << "another name, a rendering of its own";
}

TEST(AudioRecordings, AFailedRenderingCostsNoFetchAndIsNotKept) {
  AudioRecordings recordings;
  CountingRender render;
  render.fails = true;
  SharedBytes wav;
  // One failure more than the fetches a recording has: if failures were counted, the last would
  // come back kSpent instead of kFailed.
  for (int i = 0; i < kFetchesPerRecording + 1; ++i)
    EXPECT_EQ(recordings.serve("a.wav", render.fn(), wav), Outcome::kFailed);
  render.fails = false;
  for (int i = 0; i < kFetchesPerRecording; ++i)
    EXPECT_EQ(recordings.serve("a.wav", render.fn(), wav), Outcome::kServed) << i;
  EXPECT_EQ(recordings.serve("a.wav", render.fn(), wav), Outcome::kSpent);
}

TEST(AudioRecordings, BeyondTheBudgetTheLeastRecentlyFetchedIsRenderedAgainAndStillCounted) {
  // Room for two recordings of 1001 bytes and their overhead, not three.
  AudioRecordings recordings(2 * (1001 + AudioRecordings::kEntryOverhead) + 10);
  CountingRender render;
  SharedBytes wav;
  for (const char* name : {"a.wav", "b.wav", "c.wav"})
    ASSERT_EQ(recordings.serve(name, render.fn(), wav), Outcome::kServed);
  EXPECT_EQ(recordings.kept(), 2u);
  EXPECT_LE(recordings.keptBytes(), 2 * (1001 + AudioRecordings::kEntryOverhead) + 10);
  ASSERT_EQ(recordings.serve("a.wav", render.fn(), wav), Outcome::kServed);
  // Three first renderings and one more for a.wav, which was the least recently fetched when c.wav
  // needed room.
  EXPECT_EQ(render.calls, 4) << "a.wav was put out for c.wav";
  // The count outlives the dropped bytes: a.wav was fetched once in the loop, once after being put
  // out and once here, so the fourth fetch is spent. The sequence fits three fetches per recording
  // and must change with that number.
  ASSERT_EQ(recordings.serve("a.wav", render.fn(), wav), Outcome::kServed);
  EXPECT_EQ(recordings.serve("a.wav", render.fn(), wav), Outcome::kSpent);
}

TEST(AudioRecordings, ConcurrentFetchesPastTheRenderingBoundAreBusyAndRenderNothing) {
  AudioRecordings recordings(std::size_t{1} << 20, 2);
  std::latch started(2), release(1);
  std::atomic<int> calls{0};
  auto held = [&]() -> SharedBytes {
    ++calls;
    started.count_down();
    // Keeps both renderings unfinished, so that the two places stay taken while c.wav is asked
    // for.
    release.wait();
    return std::make_shared<const std::string>("held");
  };
  auto fetch = [&](const char* name) {
    return std::async(std::launch::async, [&recordings, &held, name] {
      SharedBytes wav;
      return recordings.serve(name, held, wav);
    });
  };
  auto a = fetch("a.wav");
  auto b = fetch("b.wav");
  // Without this wait c.wav could come before a.wav or b.wav had begun to render, and find a free
  // place.
  started.wait();
  CountingRender other;
  SharedBytes wav;
  EXPECT_EQ(recordings.serve("c.wav", other.fn(), wav), Outcome::kBusy);
  EXPECT_EQ(other.calls, 0);
  // The checks before this line must not leave the test early: the futures' destructors wait for
  // their threads, which would still stand at the latch.
  release.count_down();
  EXPECT_EQ(a.get(), Outcome::kServed);
  EXPECT_EQ(b.get(), Outcome::kServed);
  EXPECT_EQ(calls, 2);
  // The busy fetch was not counted: c.wav has all its fetches left.
  for (int i = 0; i < kFetchesPerRecording; ++i)
    EXPECT_EQ(recordings.serve("c.wav", other.fn(), wav), Outcome::kServed);
  EXPECT_EQ(recordings.serve("c.wav", other.fn(), wav), Outcome::kSpent);
}

TEST(AudioRecordings, ConcurrentFetchesOfOneNameServeNoMoreThanItsFetches) {
  // 64 renderings at once is more than the 16 threads can ask for, so no fetch is refused as busy
  // and each is either served or spent.
  AudioRecordings recordings(std::size_t{1} << 20, 64);
  constexpr int kThreads = 16;
  std::latch go(kThreads);
  std::atomic<int> served{0}, spent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own renderer, since only the outcomes are compared and not who
      // rendered.
      CountingRender render;
      SharedBytes wav;
      go.arrive_and_wait();
      Outcome o = recordings.serve("a.wav", render.fn(), wav);
      if (o == Outcome::kServed) ++served;
      if (o == Outcome::kSpent) ++spent;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(served, kFetchesPerRecording);
  EXPECT_EQ(spent, kThreads - kFetchesPerRecording);
}

}  // namespace
}  // namespace tessaly
