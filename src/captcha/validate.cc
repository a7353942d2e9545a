// Answer validation, position by position, under the captcha settings.
#include "captcha/validate.h"

#include <charconv>
#include <string>
#include <vector>

#include "base/error.h"
#include "captcha/audio.h"

namespace tessaly {
namespace {

// The documents that go with a consumed captcha `id` besides its solution:
// its pictures, which stop being served, the captcha and its audio record.
std::vector<Removal> companions(const CaptchaEngine& engine, const std::string& id) {
  std::vector<Removal> out{{engine.pictures.name, "captchaid", id},
                           {engine.captchas.name, "id", id}};
  if (engine.audio.store != nullptr) out.push_back({engine.audio.name, "id", id});
  return out;
}

// Whether the companions of a captcha live in the store of its solutions,
// so that one call can remove them together.
bool companionsShareStore(const CaptchaEngine& engine) {
  const Store* s = engine.solutions.store;
  return engine.pictures.store == s && engine.captchas.store == s &&
         (engine.audio.store == nullptr || engine.audio.store == s);
}

// A consumed captcha's other documents, one removal after another.
void retire(const CaptchaEngine& engine, const std::string& id) {
  check(engine.pictures.store->deleteAll(engine.pictures.name, "captchaid", id));
  check(engine.captchas.store->deleteAll(engine.captchas.name, "id", id));
  if (engine.audio.store != nullptr)
    check(engine.audio.store->deleteAll(engine.audio.name, "id", id));
}

// The stored solution of `id`: taken out of the store when a captcha may be
// answered only once, so that of concurrent answers only one finds it, and
// then the captcha's other documents go too (at the same time as the
// solution where one store holds them all).
Error solutionOf(const CaptchaEngine& engine, const std::string& id, Document& doc) {
  const Collection& c = engine.solutions;
  if (!engine.options.answerOnce) return c.store->findOne(c.name, "id", id, doc);
  if (!companionsShareStore(engine)) {
    if (Error err = c.store->findOneAndDelete(c.name, "id", id, doc)) return err;
    retire(engine, id);
    return Error();
  }
  Error alongsideErr;
  Error err =
      c.store->findOneAndDeleteWith(c.name, "id", id, companions(engine, id), doc, alongsideErr);
  check(alongsideErr);
  return err;
}

// The element of a pass recorded by an answer that took the captcha's
// solution out of the store: that pass is the captcha's only one.
constexpr const char* kSolePass = "answeronce";

// Notes that `id` was answered right, for one later verification by a
// site, with what a score of the pass is made of.
void recordPass(const CaptchaEngine& engine, const std::string& id,
                std::optional<std::int64_t> created, bool solutionTaken, PassFacts facts,
                bool audio) {
  if (engine.passed.store == nullptr) return;
  Document pass;
  pass.elements.emplace_back("id", Value::Text(id));
  if (created) pass.elements.emplace_back("created", Value::Text(std::to_string(*created)));
  if (solutionTaken) pass.elements.emplace_back(kSolePass, Value::Text("true"));
  facts.answered = engine.options.now();
  facts.audio = audio;
  appendPassFacts(facts, pass);
  check(engine.passed.store->insert(engine.passed.name, {pass}));
}

// False, and logged, for an answer to captcha `id` (made at `created`)
// after its lifetime or sooner than the least answer time.
bool answeredInTime(const CaptchaOptions& options, const std::string& id,
                    std::optional<std::int64_t> created) {
  if (hasExpired(options, created)) {
    check(Error::Of("captcha " + id + " has expired"));
    return false;
  }
  if (answeredTooSoon(options, created)) {
    check(Error::Of("captcha " + id + " was answered sooner than minAnswerTime"));
    return false;
  }
  return true;
}

// Takes the document of `collection` whose `key` is `id` out of the store;
// false when another caller got it first, or it is not there.
bool take(const Collection& c, const char* key, const std::string& id) {
  Document doc;
  if (Error err = c.store->findOneAndDelete(c.name, key, id, doc)) {
    if (!err.notFound()) check(err);
    return false;
  }
  return true;
}

}  // namespace

bool judgeSelection(const CaptchaSol& sol, const std::vector<std::int64_t>& selection) {
  bool solved = true;
  // Every position is examined, whatever the earlier ones gave.
  for (size_t k = 0; k < sol.ImgsSolution.size(); ++k) {
    if (k >= selection.size()) {
      solved = false;
      continue;
    }
    std::int64_t want = sol.ImgsSolution[k] == sol.Question ? 1 : 0;
    solved = solved && selection[k] == want;
  }
  return solved;
}

bool validateCaptcha(const CaptchaEngine& engine, const CaptchaAnswer& answer, PassFacts work) {
  return judgeCaptcha(engine, answer, work).right;
}

Judgement judgeCaptcha(const CaptchaEngine& engine, const CaptchaAnswer& answer, PassFacts work) {
  const CaptchaOptions& options = engine.options;
  Judgement out;
  Document doc;
  if (Error err = solutionOf(engine, answer.CaptchaId, doc)) {
    check(err);
    return out;
  }
  CaptchaSol sol;
  if (Error err = fromDocument(doc, sol)) {
    check(err);
    return out;
  }
  out.found = true;
  out.created = doc.created;
  if (const Value* site = doc.find("site"); site != nullptr && site->kind == Value::Kind::kText) {
    out.site = site->text;
  }
  out.question = sol.Question;
  if (!answeredInTime(options, answer.CaptchaId, doc.created)) return out;
  out.right = judgeSelection(sol, answer.Selection);
  if (out.right && recordsPasses(options)) {
    work.site = out.site;
    recordPass(engine, answer.CaptchaId, doc.created, options.answerOnce, work, /*audio=*/false);
  }
  return out;
}

bool validateSpoken(const CaptchaEngine& engine, const std::string& captchaId,
                    std::string_view spoken, PassFacts work) {
  return judgeSpoken(engine, captchaId, spoken, work).right;
}

Judgement judgeSpoken(const CaptchaEngine& engine, const std::string& captchaId,
                      std::string_view spoken, PassFacts work) {
  Judgement out;
  const Collection& c = engine.audio;
  if (c.store == nullptr) return out;
  // Taken out by its first answer whatever answerOnce says: six digits
  // are a million guesses, which a captcha that outlived its wrong answers
  // would take one after another.
  Document doc;
  if (Error err = c.store->findOneAndDelete(c.name, "id", captchaId, doc)) {
    check(err);
    return out;
  }
  AudioCaptcha captcha;
  if (Error bad = fromDocument(doc, captcha)) {
    check(bad);
    return out;
  }
  out.found = true;
  out.created = doc.created;
  if (const Value* site = doc.find("site"); site != nullptr && site->kind == Value::Kind::kText) {
    out.site = site->text;
  }
  if (!answeredInTime(engine.options, captchaId, doc.created)) return out;
  std::optional<std::string> digits = spokenDigits(spoken);
  out.right = digits && !captcha.Digits.empty() && *digits == captcha.Digits;
  if (out.right && recordsPasses(engine.options)) {
    work.site = out.site;
    recordPass(engine, captchaId, doc.created, /*solutionTaken=*/true, work, /*audio=*/true);
  }
  return out;
}

Error passSite(const CaptchaEngine& engine, const std::string& captchaId, std::string& site) {
  const Collection& c = engine.passed;
  if (c.store == nullptr) return Error::NotFound();
  Document pass;
  if (Error err = c.store->findOne(c.name, "id", captchaId, pass)) return err;
  site = readPassFacts(pass).site;
  return Error();
}

bool verifyPass(const CaptchaEngine& engine, const std::string& captchaId, PassFacts* facts) {
  const Collection& c = engine.passed;
  if (c.store == nullptr) return false;
  Document pass;
  if (Error err = c.store->findOneAndDelete(c.name, "id", captchaId, pass)) {
    if (!err.notFound()) check(err);
    return false;
  }
  const Value* created = pass.find("created");
  if (created != nullptr && created->kind == Value::Kind::kText) {
    std::int64_t seconds = 0;
    const std::string& text = created->text;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size()) return false;  // not ours
    if (hasExpired(engine.options, seconds)) return false;
  }
  if (facts != nullptr) *facts = readPassFacts(pass);
  // The answer that recorded a sole pass took the captcha's solution and
  // removed its other documents already: no other pass of it can exist.
  const Value* sole = pass.find(kSolePass);
  if (sole != nullptr && sole->kind == Value::Kind::kText && sole->text == "true") return true;
  // A captcha that may be answered again has a pass per right answer, and
  // an answer under way can record one after this verification. Its
  // solution is its one token: of the verifications holding a pass, only
  // the one that takes the solution out is true, and no answer is right
  // after that, so the captcha is spent. An audio captcha's token is its
  // record of digits.
  const bool taken = take(engine.solutions, "id", captchaId) ||
                     (engine.audio.store != nullptr && take(engine.audio, "id", captchaId));
  if (!taken) return false;
  check(c.store->deleteAll(c.name, "id", captchaId));
  retire(engine, captchaId);
  return true;
}

}  // namespace tessaly
