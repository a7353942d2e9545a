// Pass facts to and from their record, and the score made of them.
#include "captcha/score.h"

#include <algorithm>
#include <charconv>

namespace tessaly {
namespace {

// Only a text element whose whole content is a decimal integer counts. `from_chars` stops at the
// first character it can't use, so "12x" parses as 12 but leaves `end` short of the text's end and
// gives nothing; a number too large for 64 bits sets `ec` and gives nothing too.
std::optional<std::int64_t> wholeNumberOf(const Document& record, std::string_view key) {
  const Value* v = record.find(key);
  if (v == nullptr || v->kind != Value::Kind::kText || v->text.empty()) return std::nullopt;
  std::int64_t n = 0;
  const std::string& t = v->text;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// A bit count as a record holds it: 0 to 32, else none.
std::optional<int> bitsOf(const Document& record, std::string_view key) {
  std::optional<std::int64_t> n = wholeNumberOf(record, key);
  // The range is checked on the 64-bit value, before the cast, so a huge number can't be narrowed
  // into a plausible bit count.
  if (!n || *n < 0 || *n > 32) return std::nullopt;
  return static_cast<int>(*n);
}

// A missing or non-text element compares as false, which is how an absent "kind" reads as pictures
// and an absent "failing" as not failing.
bool textIs(const Document& record, std::string_view key, std::string_view want) {
  const Value* v = record.find(key);
  return v != nullptr && v->kind == Value::Kind::kText && v->text == want;
}

// Penalties are whole tenths, so the sums in scorePass are exact.
constexpr int kFastAnswerTenths = 3;
constexpr int kVolumeBitTenths = 1;
constexpr int kMostVolumeTenths = 4;
constexpr int kFailingTenths = 3;
constexpr int kRaisedTenths = 1;
constexpr int kAudioTenths = 1;

}  // namespace

void appendPassFacts(const PassFacts& facts, Document& record) {
  auto& e = record.elements;
  if (facts.answered) e.emplace_back("answered", Value::Text(std::to_string(*facts.answered)));
  e.emplace_back("kind", Value::Text(facts.audio ? "audio" : "pictures"));
  if (!facts.host.empty()) e.emplace_back("host", Value::Text(facts.host));
  if (!facts.site.empty()) e.emplace_back("site", Value::Text(facts.site));
  // These four go in together: without `workBits`, any raise, volume or failing flag in `facts` is
  // dropped and reads back as 0 or false.
  if (facts.workBits) {
    e.emplace_back("workbits", Value::Text(std::to_string(*facts.workBits)));
    e.emplace_back("raisedbits", Value::Text(std::to_string(facts.raisedBits)));
    e.emplace_back("volumebits", Value::Text(std::to_string(facts.volumeBits)));
    e.emplace_back("failing", Value::Text(facts.failing ? "true" : "false"));
  }
}

// Each element is read independently, so one bad value falls back to its own default and leaves
// the others intact.
PassFacts readPassFacts(const Document& record) {
  PassFacts f;
  f.created = wholeNumberOf(record, "created");
  f.answered = wholeNumberOf(record, "answered");
  f.audio = textIs(record, "kind", "audio");
  if (const Value* host = record.find("host");
      host != nullptr && host->kind == Value::Kind::kText) {
    f.host = host->text;
  }
  if (const Value* site = record.find("site");
      site != nullptr && site->kind == Value::Kind::kText) {
    f.site = site->text;
  }
  f.workBits = bitsOf(record, "workbits");
  f.raisedBits = bitsOf(record, "raisedbits").value_or(0);
  f.volumeBits = bitsOf(record, "volumebits").value_or(0);
  f.failing = textIs(record, "failing", "true");
  return f;
}

PassScore scorePass(const PassFacts& f) {
  PassScore s;
  const auto against = [&s](int tenths, const char* reason) {
    s.tenths -= tenths;
    s.reasons.emplace_back(reason);
  };
  // A clock set back between making and answering gives a negative age,
  // which says nothing of the answer's speed.
  if (f.created && f.answered && *f.answered >= *f.created &&
      *f.answered - *f.created <= kFastAnswerSeconds) {
    against(kFastAnswerTenths, "fast-answer");
  }
  if (f.volumeBits > 0) {
    // Three volume bits take 3 tenths; six would take 6 but are held to 4.
    against(std::min(f.volumeBits * kVolumeBitTenths, kMostVolumeTenths), "high-volume");
  }
  if (f.failing) against(kFailingTenths, "recent-failures");
  if (f.raisedBits > 0) against(kRaisedTenths, "raised-work");
  if (f.audio) against(kAudioTenths, "audio");
  // All five penalties at their largest take 3 + 4 + 3 + 1 + 1 = 12 tenths, leaving -2 without
  // this floor.
  s.tenths = std::max(s.tenths, 0);
  return s;
}

// The two guards leave 1 to 9, a single digit after the point; without the upper one, 10 would
// come out as "0.10", a tenth instead of one.
std::string scoreNumber(int tenths) {
  if (tenths <= 0) return "0";
  if (tenths >= 10) return "1";
  return "0." + std::to_string(tenths);
}

}  // namespace tessaly
