// How likely a pass was a person's, from what its pass record says of the answer that made it.
#ifndef TESSALY_CAPTCHA_SCORE_H_
#define TESSALY_CAPTCHA_SCORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/document.h"

namespace tessaly {

// What a pass record says of the right answer that made it, besides the
// captcha's identifier. Each is an element of the record, as text; one
// that is missing or unreadable (a record of an older version, or written
// by another tool) reads as the default, which counts against no one.
struct PassFacts {
  std::optional<std::int64_t> created;   // "created": the captcha's making, epoch seconds
  std::optional<std::int64_t> answered;  // "answered": the answer's judging, epoch seconds
  bool audio = false;                    // "kind": "audio", else "pictures"
  // With the proof of work: "workbits", the bits the captcha was issued
  // with; "raisedbits", those beyond the base; "volumebits", the bits the
  // volume of its client (or network) added when it answered; "failing",
  // "true" when its client's answers (or its network's) were mostly wrong
  // then.
  std::optional<int> workBits;
  int raisedBits = 0;
  int volumeBits = 0;
  bool failing = false;
  // "host": the host name of the page the answer came from, as its Origin
  // or Referer named it (pageHost); empty when neither did.
  std::string host;
  // "site": the site key the captcha was made for; empty for none (the
  // single unnamed site of siteSecret).
  std::string site;
};

// Appends the elements of `facts` but "created" (which the record keeps
// as it always has) to `record`.
void appendPassFacts(const PassFacts& facts, Document& record);
// The facts of a pass record, "created" included.
PassFacts readPassFacts(const Document& record);

// An answer this many whole seconds, or fewer, after its captcha's making
// is faster than people answer: under three seconds.
inline constexpr std::int64_t kFastAnswerSeconds = 2;

// A score from 0 to 1 in tenths, and why it is below 1: 1 less each of
//   "fast-answer"      0.3  answered within kFastAnswerSeconds
//   "high-volume"      0.1  for each bit the client's volume added, at most 0.4
//   "recent-failures"  0.3  the client's answers, or its network's, were failing
//   "raised-work"      0.1  the captcha was issued with more than the base bits
//   "audio"            0.1  an audio captcha, which speech recognisers answer
// and never below 0. The reasons come in that order.
struct PassScore {
  int tenths = 10;
  std::vector<std::string> reasons;
};
PassScore scorePass(const PassFacts& facts);

// `tenths` as a JSON number: "0", "0.7", "1".
std::string scoreNumber(int tenths);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_SCORE_H_
