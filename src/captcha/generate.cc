// Captcha generation: random draws, public names and the three document kinds.
#include "captcha/generate.h"

#include <algorithm>

#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
#include "captcha/balance.h"
#include "store/store.h"

namespace tessaly {
namespace {

GeneratedCaptcha failed(const Error& err) {
  check(err);
  return GeneratedCaptcha{CaptchaOutcome::kFailed, {}};
}

std::size_t drawBelow(std::size_t bound) {
  return static_cast<std::size_t>(generateRandInt(0, static_cast<std::int64_t>(bound)));
}

using Drawn = std::pair<const std::string*, const std::string*>;  // category, file

// `count` pictures of `drawn`: a category uniformly among those with
// entries, then an entry uniformly.
std::vector<Drawn> uniformDraws(const Dataset& drawn, int count) {
  std::vector<Drawn> out;
  for (int i = 0; i < count; ++i) {
    const std::string& category = drawn.drawable[drawBelow(drawn.drawable.size())];
    const std::vector<std::string>& entries = drawn.entries.at(category);
    out.emplace_back(&category, &entries[drawBelow(entries.size())]);
  }
  return out;
}

// `count` pictures of the pools of a question: each slot of the
// question's side or the other with probability 1/2, then as many
// different pictures of each side (with an exposure bound, of those that
// have not rested). False, with the seconds until pictures show again,
// when the bound leaves too few.
bool balancedDraws(const Dataset& drawn, const BalancedPools& pools, PictureExposure* exposure,
                   int count, std::int64_t now, std::vector<Drawn>& out, std::int64_t& retryAfter) {
  std::vector<bool> question(static_cast<std::size_t>(count));
  int questionSlots = 0;
  for (std::size_t i = 0; i < question.size(); ++i) {
    question[i] = drawBelow(2) == 0;
    questionSlots += question[i] ? 1 : 0;
  }
  std::vector<std::uint32_t> fromQuestion, fromOthers;
  if (exposure != nullptr) {
    ExposureDraw d = exposure->draw(questionSlots, count - questionSlots, now);
    if (!d.warning.empty()) logPrint(d.warning);
    if (!d.made) {
      retryAfter = d.retryAfter;
      return false;
    }
    fromQuestion = std::move(d.question);
    fromOthers = std::move(d.others);
  } else {
    fromQuestion = distinctBelow(pools.question.size(), static_cast<std::size_t>(questionSlots));
    fromOthers =
        distinctBelow(pools.others.size(), static_cast<std::size_t>(count - questionSlots));
  }
  std::size_t q = 0, o = 0;
  for (bool ofQuestion : question) {
    const PictureIndex picture =
        ofQuestion ? pools.question[fromQuestion[q++]] : pools.others[fromOthers[o++]];
    const std::string& category = drawn.drawable[picture.category];
    out.emplace_back(&category, &drawn.entries.at(category)[picture.entry]);
  }
  return true;
}

// The question of one captcha and the pools its pictures come from.
struct Asked {
  std::string question;
  const BalancedPools* pools = nullptr;  // none: uniform draws
  PictureExposure* exposure = nullptr;
};

// One of `candidates`, uniformly, or `fallback` when there is none.
template <typename T>
const T* pickOne(const std::vector<const T*>& candidates, const T* fallback) {
  if (candidates.empty()) return fallback;
  return candidates[drawBelow(candidates.size())];
}

// The question of a captcha of `count` pictures: uniformly among the
// configured ones it can be drawn for. Under balanced draws, those whose
// two sides hold a picture each and, with an exposure bound, at least a
// captcha's slots that may still show this window; else those
// whose category holds a picture. When none can, the first configured,
// drawn as its single question always was.
Asked chooseQuestion(const CaptchaEngine& engine, const CatalogueSnapshot* snapshot,
                     const Dataset& drawn, int count, BalancedPools& ownPools) {
  const std::vector<std::string>& configured = engine.options.questions;
  const std::string first = configured.empty() ? std::string(kQuestion) : configured.front();
  if (engine.options.balancedDraw && snapshot != nullptr && !snapshot->questions.empty()) {
    // A question whose pictures rest is passed over while another's show:
    // its captcha would be refused. The draw still judges under its lock.
    const auto slots = static_cast<std::size_t>(std::max(count, 0));
    const std::int64_t now = engine.options.now();
    std::vector<const QuestionPools*> enough, usable;
    for (const QuestionPools& q : snapshot->questions) {
      if (!q.balanced.usable()) continue;
      usable.push_back(&q);
      if (!q.exposure || (q.exposure->questionPool(now).fresh >= slots &&
                          q.exposure->otherPool(now).fresh >= slots)) {
        enough.push_back(&q);
      }
    }
    const QuestionPools* q =
        pickOne(enough.empty() ? usable : enough, &snapshot->questions.front());
    return Asked{q->question, &q->balanced, q->exposure.get()};
  }
  std::vector<const std::string*> held;
  for (const std::string& q : configured) {
    if (drawn.entries.contains(q)) held.push_back(&q);
  }
  if (!engine.options.balancedDraw) return Asked{*pickOne(held, &first)};
  // An engine without a catalogue (tests, tools) works the pools out here:
  // a question's are usable when another category holds a picture too.
  if (drawn.drawable.size() < 2) held.clear();
  const std::string& question = *pickOne(held, &first);
  ownPools = balancedPools(drawn, question);
  return Asked{question, &ownPools};
}

}  // namespace

GeneratedCaptcha generateCaptcha(const CaptchaEngine& engine, int count, std::string_view site) {
  // Every picture of one captcha comes from one snapshot, whatever replaces it meanwhile.
  std::shared_ptr<const CatalogueSnapshot> snapshot;
  if (engine.catalogue != nullptr) snapshot = engine.catalogue->current();
  const Dataset& drawn = snapshot ? snapshot->dataset : engine.dataset;
  if (count > 0 && drawn.drawable.empty()) return GeneratedCaptcha{CaptchaOutcome::kNoImages, {}};
  BalancedPools ownPools;
  const Asked asked = chooseQuestion(engine, snapshot.get(), drawn, count, ownPools);
  // The pictures first: a captcha the exposure bound refuses costs no identifier.
  std::vector<Drawn> drawnPictures;
  if (asked.pools != nullptr && asked.pools->usable()) {
    std::int64_t retryAfter = 0;
    if (!balancedDraws(drawn, *asked.pools, asked.exposure, count, engine.options.now(),
                       drawnPictures, retryAfter)) {
      return GeneratedCaptcha{CaptchaOutcome::kResting, {}, retryAfter};
    }
  } else {
    drawnPictures = uniformDraws(drawn, count);
  }

  // The captcha's identifier first, then one public name per picture, asked
  // for together so that their making overlaps.
  std::vector<std::string> ids;
  if (Error err = engine.ids.newIds(static_cast<std::size_t>(std::max(count, 0)) + 1, ids)) {
    return failed(err);
  }
  const std::string& id = ids[0];

  Captcha captcha;
  captcha.Id = id;
  CaptchaSol sol;
  sol.Id = id;
  std::vector<ImgFakePath> pictures;
  for (int i = 0; i < count; ++i) {
    const auto [category, file] = drawnPictures[static_cast<std::size_t>(i)];
    ImgFakePath picture{id, *category + "/" + *file, ""};
    picture.Fake = ids[static_cast<std::size_t>(i) + 1] + ".png";
    captcha.Imgs.push_back(picture.Fake);
    sol.Imgs.push_back(*file);
    sol.ImgsSolution.push_back(*category);
    pictures.push_back(std::move(picture));
  }
  captcha.Question = asked.question;
  sol.Question = asked.question;
  // One ordered insert for the pictures, one for the captcha and one for
  // its solution, sent at once where the three share a store: the captcha
  // goes out only once all three are answered, and a captcha stored in part
  // (one insert refused) is never handed out and expires like the others.
  Document solution = toDocument(sol);
  if (!site.empty()) solution.elements.emplace_back("site", Value::Text(std::string(site)));
  Error err;
  const bool oneStore = engine.pictures.store == engine.captchas.store &&
                        engine.captchas.store == engine.solutions.store;
  if (oneStore) {
    std::vector<Insertion> groups(3);
    groups[0].collection = engine.pictures.name;
    for (const ImgFakePath& p : pictures) groups[0].docs.push_back(toDocument(p));
    groups[1] = Insertion{engine.captchas.name, {toDocument(captcha)}};
    groups[2] = Insertion{engine.solutions.name, {solution}};
    err = engine.captchas.store->insertEach(groups);
  } else {
    if (!pictures.empty()) err = insertRecords(engine.pictures, pictures);
    if (!err) err = insertRecord(engine.captchas, captcha);
    if (!err) err = engine.solutions.store->insert(engine.solutions.name, {solution});
  }
  // Read once every insert has been answered, the second is never earlier
  // than the time in any of the documents' identifiers. A captcha stored
  // only in part is noted too: its documents expire all the same.
  if (engine.expiring != nullptr && engine.options.lifetime) {
    engine.expiring->note(id, engine.options.now());
  }
  if (err) return failed(err);
  return GeneratedCaptcha{CaptchaOutcome::kMade, std::move(captcha)};
}

}  // namespace tessaly
