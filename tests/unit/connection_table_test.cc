// The connection table alone: phase transitions, the order of eviction, and what choosing costs.
#include "server/connection_table.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tessaly {
namespace {

using Phase = ConnectionPhase;

// Notes each eviction the table asks of it, by name, into a shared log.
class NamedConnection : public Evictable {
 public:
  NamedConnection(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}
  void evict() override { log_.push_back(name_); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

// A table and the connections it records, by name.
class TableFixture {
 public:
  explicit TableFixture(std::size_t max, std::size_t perAddress = 0, std::size_t idleFreeSlots = 0)
      : table(max, perAddress, idleFreeSlots) {}

  // Admits `name` from `address`; false when refused.
  bool add(const std::string& name, const std::string& address = "192.0.2.1",
           bool perAddressLimit = true) {
    auto conn = std::make_shared<NamedConnection>(name, evicted);
    ConnectionTable::Admission a = table.add(conn, address, perAddressLimit);
    if (!a.admitted) return false;
    conns.push_back(conn);
    handles.push_back(a.handle);
    names.push_back(name);
    return true;
  }
  ConnectionTable::Handle operator[](const std::string& name) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return handles[i];
    }
    ADD_FAILURE() << "no connection " << name;
    return handles.front();
  }
  // Takes the evictions asked for so far.
  std::vector<std::string> takeEvicted() { return std::exchange(evicted, {}); }

  std::vector<std::string> evicted;
  ConnectionTable table;
  std::vector<std::shared_ptr<NamedConnection>> conns;
  std::vector<ConnectionTable::Handle> handles;
  std::vector<std::string> names;
};

enum class Op { kIdle, kReadingHead, kBusy, kSendingReply, kClosing, kEvictLongest, kPauseFull };

TEST(ConnectionTable, MovesEachConnectionBetweenPhasesAsItsSideAndEvictionsSay) {
  struct Step {
    Op op;
    Phase after;
    bool idleAccepted = true;  // what setIdle returns, for kIdle steps
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a request's ordinary round",
       {{Op::kIdle, Phase::kIdle},
        {Op::kReadingHead, Phase::kReadingHead},
        {Op::kBusy, Phase::kBusy},
        {Op::kSendingReply, Phase::kSendingReply},
        {Op::kIdle, Phase::kIdle}}},
      {"an eviction stays on its way while the head goes on arriving",
       {{Op::kIdle, Phase::kIdle},
        {Op::kEvictLongest, Phase::kEvicting},
        {Op::kReadingHead, Phase::kEvicting},
        {Op::kSendingReply, Phase::kEvicting}}},
      {"a whole head before the eviction arrives forgets it",
       {{Op::kIdle, Phase::kIdle},
        {Op::kEvictLongest, Phase::kEvicting},
        {Op::kBusy, Phase::kBusy}}},
      {"going idle before the eviction arrives forgets it",
       {{Op::kSendingReply, Phase::kSendingReply},
        {Op::kEvictLongest, Phase::kEvicting},
        {Op::kIdle, Phase::kIdle}}},
      {"a busy connection is no one to evict",
       {{Op::kBusy, Phase::kBusy}, {Op::kEvictLongest, Phase::kBusy}}},
      {"a connection that acted on an eviction stays closing",
       {{Op::kIdle, Phase::kIdle},
        {Op::kEvictLongest, Phase::kEvicting},
        {Op::kClosing, Phase::kClosing},
        {Op::kIdle, Phase::kClosing, false},
        {Op::kBusy, Phase::kClosing},
        {Op::kReadingHead, Phase::kClosing}}},
      {"with accepting paused and no eviction on its way, going idle closes instead",
       {{Op::kPauseFull, Phase::kBusy}, {Op::kIdle, Phase::kClosing, false}}},
      {"with accepting paused, its own forgotten eviction is none on its way",
       {{Op::kIdle, Phase::kIdle},
        {Op::kPauseFull, Phase::kEvicting},
        {Op::kIdle, Phase::kClosing, false}}},
      // A table full of busy connections pauses with no one to evict; the
      // first to wait again (reading the next head, or a reply not read)
      // gives the waiting client its place, or no close ever resumes.
      {"with accepting paused and no eviction on its way, reading a head makes room",
       {{Op::kPauseFull, Phase::kBusy}, {Op::kReadingHead, Phase::kEvicting}}},
      {"with accepting paused and no eviction on its way, a reply not read makes room",
       {{Op::kPauseFull, Phase::kBusy}, {Op::kSendingReply, Phase::kEvicting}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableFixture f(2);
    ASSERT_TRUE(f.add("a"));
    EXPECT_EQ(f["a"]->phase(), Phase::kBusy);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      ConnectionTable::Handle h = f["a"];
      switch (s.op) {
        case Op::kIdle: EXPECT_EQ(f.table.setIdle(h), s.idleAccepted); break;
        case Op::kReadingHead: f.table.setReadingHead(h); break;
        case Op::kBusy: f.table.setBusy(h); break;
        case Op::kSendingReply: f.table.setSendingReply(h); break;
        case Op::kClosing: f.table.setClosing(h); break;
        case Op::kEvictLongest: f.table.evictWaitedLongest(); break;
        case Op::kPauseFull:
          ASSERT_TRUE(f.add("b"));
          EXPECT_FALSE(f.table.makeRoom());
          break;
      }
      EXPECT_EQ(h->phase(), s.after);
    }
  }
}

TEST(ConnectionTable, EvictsWhoWaitedLongestOverallAndPerAddress) {
  struct Case {
    const char* name;
    std::size_t perAddress;
    // Run on a table that holds, from the oldest wait: "slow" (idle, then a
    // head a byte at a time), "quick" (idle), "unread" (a reply nobody
    // takes), "busy", all from 192.0.2.1, and "other" (idle) from
    // 192.0.2.2, who began to wait after "slow" and before "quick".
    void (*act)(TableFixture&);
    std::vector<std::string> evicted;
    bool admitted = true;  // of a connection the action adds
  };
  const Case cases[] = {
      {"the longest waiting first, slow heads keeping their place",
       0,
       [](TableFixture& f) {
         while (f.table.evictWaitedLongest()) {
         }
       },
       {"slow", "other", "quick", "unread"}},
      {"at an address's limit, that address's longest waiting",
       4,
       [](TableFixture& f) { ASSERT_TRUE(f.add("new")); },
       {"slow"}},
      {"a reply that waits anew goes to the back",
       0,
       [](TableFixture& f) {
         f.table.setBusy(f["slow"]);
         f.table.setSendingReply(f["slow"]);
         f.table.evictWaitedLongest();
         f.table.evictWaitedLongest();
       },
       {"other", "quick"}},
      {"an address with none waiting refuses the new connection",
       4,
       [](TableFixture& f) {
         for (const char* n : {"slow", "quick", "unread"}) f.table.setBusy(f[n]);
         EXPECT_FALSE(f.add("new"));
       },
       {}},
      {"a trusted proxy is counted but not held to the limit",
       4,
       [](TableFixture& f) { EXPECT_TRUE(f.add("proxied", "192.0.2.1", false)); },
       {}},
      {"a full table evicts the longest waiting and pauses",
       0,
       [](TableFixture& f) {
         ASSERT_TRUE(f.add("last", "192.0.2.3"));
         EXPECT_FALSE(f.table.makeRoom());
         EXPECT_TRUE(f.table.remove(f["busy"]));  // the removal that makes room resumes accepting
       },
       {"slow"}},
      {"draining evicts the idle ones, not heads nor replies",
       0,
       [](TableFixture& f) {
         f.table.drain();
         EXPECT_FALSE(f.table.setIdle(f["busy"]));
       },
       {"other", "quick"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableFixture f(6, c.perAddress);
    for (const char* n : {"slow", "quick", "unread", "busy"}) ASSERT_TRUE(f.add(n));
    ASSERT_TRUE(f.add("other", "192.0.2.2"));
    ASSERT_TRUE(f.table.setIdle(f["slow"]));
    ASSERT_TRUE(f.table.setIdle(f["other"]));
    ASSERT_TRUE(f.table.setIdle(f["quick"]));
    f.table.setSendingReply(f["unread"]);
    f.table.setReadingHead(f["slow"]);
    f.table.setReadingHead(f["slow"]);
    c.act(f);
    EXPECT_EQ(f.takeEvicted(), c.evicted);
  }
}

TEST(ConnectionTable, BelowTheFreeSlotMarkEvictsTheLongestIdleBeforeTheTableFills) {
  struct Case {
    const char* name;
    std::size_t idleFreeSlots;
    bool heads;  // the connections read heads instead of waiting idle
    std::vector<std::string> evicted;
  };
  const Case cases[] = {
      {"no mark: nothing goes while there is room", 0, false, {}},
      // 10 places, 8 held: 2 free, under 3, and one eviction brings it to 3.
      {"under the mark, the longest idle goes, once", 3, false, {"c0"}},
      {"only idle connections go early", 3, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableFixture f(10, 0, c.idleFreeSlots);
    for (int i = 0; i < 8; ++i) {
      std::string name = "c" + std::to_string(i);
      ASSERT_TRUE(f.add(name));
      ASSERT_TRUE(f.table.setIdle(f[name]));
      if (c.heads) f.table.setReadingHead(f[name]);
    }
    EXPECT_TRUE(f.table.makeRoom());
    EXPECT_TRUE(f.table.makeRoom());
    EXPECT_EQ(f.takeEvicted(), c.evicted);
  }
}

// With 100,000 waiting connections each choice of whom to evict looks at
// one entry, where a scan of the table would look at all of them.
TEST(ConnectionTable, ChoosingWhomToEvictLooksAtOneEntryWhateverTheTableHolds) {
  constexpr std::size_t kEntries = 100000;
  // Every address but the oldest waiter's at its limit.
  ConnectionTable table(kEntries, kEntries - 1);
  std::vector<ConnectionTable::Handle> handles;
  for (std::size_t i = 0; i < kEntries; ++i) {
    // Most from one address, the oldest waiter from another.
    ConnectionTable::Admission a = table.add({}, i == 0 ? "192.0.2.9" : "192.0.2.1");
    ASSERT_TRUE(a.admitted);
    handles.push_back(a.handle);
    ASSERT_TRUE(table.setIdle(a.handle));
  }
  struct Case {
    const char* name;
    void (*choose)(ConnectionTable&);
  };
  const Case cases[] = {
      {"the longest waiting overall", [](ConnectionTable& t) { t.evictWaitedLongest(); }},
      {"a full table making room", [](ConnectionTable& t) { t.makeRoom(); }},
      {"the longest waiting of an address at its limit",
       [](ConnectionTable& t) { t.add({}, "192.0.2.1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = table.entriesExamined();
    c.choose(table);
    EXPECT_EQ(table.entriesExamined() - before, 1u);
  }
}

}  // namespace
}  // namespace tessaly
