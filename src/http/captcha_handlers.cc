// Putting captcha generation and answer validation on the wire.
#include "http/captcha_handlers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <span>

#include "adapters/json_reader.h"
#include "adapters/json_writer.h"
#include "base/error.h"
#include "base/mask.h"
#include "captcha/generate.h"
#include "captcha/options.h"
#include "captcha/score.h"
#include "captcha/validate.h"
#include "http/client_address.h"
#include "http/form_body.h"
#include "http/page_host.h"
#include "server/plain_reply.h"

namespace tessaly {
namespace {

CaptchaResult captchaResult(CaptchaOutcome outcome) {
  switch (outcome) {
    case CaptchaOutcome::kMade: return CaptchaResult::kMade;
    case CaptchaOutcome::kNoImages:
    case CaptchaOutcome::kResting: return CaptchaResult::kNoImages;
    case CaptchaOutcome::kFailed: break;
  }
  return CaptchaResult::kFailed;
}

// The label a question's category is counted under: itself while the
// catalogue in use draws from it, else "other", so that only the image
// folder's categories become labels whatever a stored record says.
std::string categoryLabel(const CaptchaEngine& engine, const std::string& question) {
  std::shared_ptr<const CatalogueSnapshot> snapshot;
  if (engine.catalogue != nullptr) snapshot = engine.catalogue->current();
  const Dataset& dataset = snapshot ? snapshot->dataset : engine.dataset;
  return dataset.entries.contains(question) ? question : std::string("other");
}

// Seconds since the epoch on the system clock, with their fraction.
double systemSecondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Records what people pay: how long after its making a captcha was
// answered, and the verdicts by question category.
void countJudgement(const Endpoints& e, const Judgement& judged, CaptchaKind kind) {
  if (!judged.found) return;
  // The stored creation time is the whole second the captcha was made in,
  // so the time measured is at most a second more than the one taken: an
  // answer counted within 2 s came within 2 s.
  if (judged.created) {
    e.metrics.observeAnswerTime(
        kind, std::max(0.0, systemSecondsNow() - static_cast<double>(*judged.created)));
  }
  if (kind == CaptchaKind::kPicture) {
    e.metrics.countCategoryAnswer(categoryLabel(e.engine, judged.question), judged.right);
  }
}

}  // namespace

AnswerWindow answerWindow(const CaptchaOptions& options) {
  AnswerWindow w;
  if (options.minAnswerTime) w.earliestAnswerMs = (*options.minAnswerTime + 1) * 1000;
  w.expiresIn = options.lifetime;
  return w;
}

WorkAsked askWork(const Endpoints& e, const std::string& captchaId,
                  std::string_view clientAddress) {
  const int bits = e.work->askFor(clientGroup(clientAddress));
  e.metrics.countWorkIssued(bits, bits - e.work->baseBits());
  return WorkAsked{e.work->saltFor(captchaId, bits), bits};
}

void appendWorkJson(std::string& out, const WorkAsked& work) {
  out += ",\"pow\":{\"salt\":";
  appendJsonString(out, work.salt);
  out += ",\"bits\":" + std::to_string(work.bits) + "}";
}

std::string captchaJson(const Captcha& c, const WorkAsked* work, const AnswerWindow& window) {
  std::string out = "{\"id\":";
  appendJsonString(out, c.Id);
  out += ",\"imgs\":";
  appendJsonStringArray(out, &c.Imgs);
  out += ",\"question\":";
  appendJsonString(out, c.Question);
  out += ",\"date\":";
  appendJsonString(out, c.Date);
  if (work != nullptr) appendWorkJson(out, *work);
  // A page that knows these waits out the minimum instead of sending a
  // right answer that would be judged too soon, and counts the lifetime down.
  if (window.earliestAnswerMs) {
    out += ",\"earliestAnswerMs\":" + std::to_string(*window.earliestAnswerMs);
  }
  if (window.expiresIn) out += ",\"expiresIn\":" + std::to_string(*window.expiresIn);
  out += '}';
  return out;
}

namespace {

// A captcha, a verdict or a verification is for one visitor only: no cache
// may keep it for another.
void forbidStoring(ResponseWriter& w) { w.header().set("Cache-Control", "no-store"); }

// The "sitekey" of the request target's query; empty without one (or with
// a query that does not decode).
std::string siteKeyAsked(const Request& r) { return queryField(r.target, "sitekey"); }

// The page a request came from as its Origin (unless "null") or else its
// Referer names it; nullptr for neither.
const std::string* pageOf(const Request& r) {
  const std::string* origin = r.headers.get("Origin");
  if (origin != nullptr && !origin->empty() && *origin != "null") return origin;
  return r.headers.get("Referer");
}

// Whether the request comes from a page whose origin its browser hides
// (Origin "null": a sandboxed frame, a data: or file: page). Such a page
// is no site's: without a Referer it is refused, not taken for a back end.
bool hiddenPage(const Request& r) {
  const std::string* origin = r.headers.get("Origin");
  return origin != nullptr && *origin == "null";
}

}  // namespace

bool admitSite(const Endpoints& e, ResponseWriter& w, Request& r, std::string& site) {
  if (e.sites == nullptr) return true;
  std::string key = siteKeyAsked(r);
  if (key.empty()) return true;
  w.header().set("Vary", "Origin");
  const std::shared_ptr<const SiteTable> table = e.sites->current();
  const Site* found = table->find(key);
  if (found == nullptr) {
    plainReply(w, 400, "unknown site key\n");
    return false;
  }
  const std::string* page = pageOf(r);
  if (page != nullptr ? !pageAllowed(*found, *page) : hiddenPage(r)) {
    // No page of another origin may read the refusal either.
    w.header().remove("Access-Control-Allow-Origin");
    plainReply(w, 403, "page not allowed for this site key\n");
    return false;
  }
  r.logTag = key;
  site = std::move(key);
  return true;
}

void GetCaptcha(const Endpoints& e, ResponseWriter& w, Request& r) {
  forbidStoring(w);
  std::string site;
  if (!admitSite(e, w, r, site)) return;
  GeneratedCaptcha made = generateCaptcha(e.engine, e.engine.options.picturesPerCaptcha, site);
  e.metrics.countCaptcha(captchaResult(made.outcome));
  if (!site.empty() && made.outcome == CaptchaOutcome::kMade) {
    e.metrics.countSiteEvent(site, SiteEvent::kCaptcha);
  }
  switch (made.outcome) {
    case CaptchaOutcome::kNoImages: return plainReply(w, 503, "no images available\n");
    case CaptchaOutcome::kResting:
      // The pictures show again when the exposure window ends.
      w.header().set("Retry-After", std::to_string(made.retryAfter));
      return plainReply(w, 503, "no images available\n");
    case CaptchaOutcome::kFailed: return plainReply(w, 500, "captcha could not be made\n");
    case CaptchaOutcome::kMade: break;
  }
  std::string body;
  const AnswerWindow window = answerWindow(e.engine.options);
  if (e.work != nullptr) {
    const WorkAsked work = askWork(e, made.captcha.Id, r.clientAddress);
    body = captchaJson(made.captcha, &work, window);
  } else {
    body = captchaJson(made.captcha, nullptr, window);
  }
  body += '\n';
  w.write(body);
}

void AnswerCaptcha(const Endpoints& e, ResponseWriter& w, Request& r) {
  forbidStoring(w);
  CaptchaAnswer answer;
  std::string spoken, nonce;
  // "spoken" is a key of its own only where audio captchas exist, and
  // "nonce" only where work is asked for.
  const bool audio = e.engine.options.audioChallenge;
  std::vector<JsonField> fields{JsonField{.key = "captchaid", .text = &answer.CaptchaId},
                                JsonField{.key = "selection", .integers = &answer.Selection}};
  if (audio) fields.push_back(JsonField{.key = "spoken", .text = &spoken});
  if (e.work != nullptr) fields.push_back(JsonField{.key = "nonce", .text = &nonce});
  check(readJsonObject(r.body, fields, JsonTrailing::kIgnored));
  std::string client = e.work != nullptr ? clientGroup(r.clientAddress) : std::string();
  // The work is judged first and costs one HMAC and one hash for each bit
  // count a captcha may have been issued with: an answer without it, to a
  // picture or an audio captcha, never reaches the store.
  PassFacts facts;
  // The page the answer came from, which /siteverify tells the site.
  if (recordsPasses(e.engine.options)) facts.host = pageHost(r.headers);
  bool worked = true;
  if (e.work != nullptr) {
    facts.workBits = e.work->shownBits(answer.CaptchaId, nonce, e.work->bitsFor(client));
    worked = facts.workBits.has_value();
    if (worked && recordsPasses(e.engine.options)) {
      // What the pass record keeps for the site's score: the client as it
      // stands before this answer is counted.
      const ProofOfWork::Standing standing = e.work->standingOf(client);
      facts.raisedBits = *facts.workBits - e.work->baseBits();
      facts.volumeBits = standing.volumeBits;
      facts.failing = standing.failing;
    }
  }
  const bool byVoice = audio && !spoken.empty();
  Judgement judged;
  if (worked) {
    judged = byVoice ? judgeSpoken(e.engine, answer.CaptchaId, spoken, facts)
                     : judgeCaptcha(e.engine, answer, facts);
  }
  const bool right = judged.right;
  if (e.work != nullptr) e.work->noteAnswer(client, right);
  e.metrics.countAnswer(right);
  if (right && !judged.site.empty()) e.metrics.countSiteEvent(judged.site, SiteEvent::kRightAnswer);
  r.logTag = judged.site;
  countJudgement(e, judged, byVoice ? CaptchaKind::kAudio : CaptchaKind::kPicture);
  w.write(right ? "true\n" : "false\n");
}

namespace {

// Wipes the copies of a caller's secret a handler holds when it returns,
// however it returns (a refused body ends it by an exception).
class SecretCopies {
 public:
  SecretCopies(std::string& body, std::string& given) : body_(body), given_(given) {}
  SecretCopies(const SecretCopies&) = delete;
  SecretCopies& operator=(const SecretCopies&) = delete;
  ~SecretCopies() {
    wipeSecret(given_);
    wipeSecret(body_);
  }

 private:
  std::string& body_;
  std::string& given_;
};

}  // namespace

std::string scoredVerdictJson(bool passed, const PassScore& score) {
  std::string out = passed ? "{\"success\":true" : "{\"success\":false";
  out += ",\"score\":" + scoreNumber(score.tenths) + ",\"reasons\":";
  appendJsonStringArray(out, &score.reasons);
  out += '}';
  return out;
}

void VerifyCaptcha(const Endpoints& e, ResponseWriter& w, Request& r) {
  forbidStoring(w);
  const std::string& secret = e.engine.options.siteSecret;
  std::string captchaId, given, scoreAsked;
  SecretCopies wiped(r.body, given);
  const std::array fields{
      JsonField{.key = "captchaid", .text = &captchaId},
      JsonField{.key = "secret", .text = &given},
      JsonField{.key = "score", .text = &scoreAsked, .literals = true},
  };
  if (Error err = readJsonObject(r.body, fields, JsonTrailing::kOnlyWhitespace)) {
    check(Error::Of("verify: " + maskText(err.text(), secret)));
  }
  if (secret.empty() || !sameSecret(given, secret)) {
    e.metrics.countVerification(VerifyResult::kRefused);
    return plainReply(w, 403, "wrong or missing secret\n");
  }
  // With site keys, this secret verifies the captchas made without one
  // only: a site's passes are for its own secret, at /siteverify. Only a
  // pass read here may be verified: one recorded after a look-up that found
  // none could be a named site's.
  std::string site;
  Error looked = e.sites != nullptr ? passSite(e.engine, captchaId, site) : Error();
  if (looked && !looked.notFound()) check(std::move(looked));
  if (looked || !site.empty()) {
    e.metrics.countVerification(VerifyResult::kFailed);
    w.write(scoreAsked == "true" ? scoredVerdictJson(false, PassScore{.tenths = 0}) + "\n"
                                 : std::string("false\n"));
    return;
  }
  PassFacts facts;
  const bool passed = verifyPass(e.engine, captchaId, &facts);
  e.metrics.countVerification(passed ? VerifyResult::kPassed : VerifyResult::kFailed);
  if (scoreAsked == "true") {
    w.write(scoredVerdictJson(passed, passed ? scorePass(facts) : PassScore{.tenths = 0}) + "\n");
  } else {
    w.write(passed ? "true\n" : "false\n");
  }
}

}  // namespace tessaly
