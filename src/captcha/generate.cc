// Captcha generation: random draws, public names and the three document kinds.
#include "captcha/generate.h"

#include <algorithm>

#include "base/error.h"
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

// Where one captcha's pictures come from: a category uniformly among those
// with entries, then an entry uniformly; or, with balanced pools, a side
// with probability 1/2, then a picture uniformly among that side's.
class Draws {
 public:
  Draws(const Dataset& drawn, const BalancedPools* pools) : dataset_(drawn), pools_(pools) {}

  // The category and the file of the next picture.
  std::pair<const std::string*, const std::string*> next() const {
    if (pools_ != nullptr && pools_->usable()) {
      const std::vector<PictureIndex>& side = drawBelow(2) == 0 ? pools_->question : pools_->others;
      const PictureIndex picture = side[drawBelow(side.size())];
      const std::string& category = dataset_.drawable[picture.category];
      return {&category, &dataset_.entries.at(category)[picture.entry]};
    }
    const std::string& category = dataset_.drawable[drawBelow(dataset_.drawable.size())];
    const std::vector<std::string>& entries = dataset_.entries.at(category);
    return {&category, &entries[drawBelow(entries.size())]};
  }

 private:
  const Dataset& dataset_;
  const BalancedPools* pools_;
};

}  // namespace

GeneratedCaptcha generateCaptcha(const CaptchaEngine& engine, int count) {
  // Every picture of one captcha comes from one snapshot, whatever replaces it meanwhile.
  std::shared_ptr<const CatalogueSnapshot> snapshot;
  if (engine.catalogue != nullptr) snapshot = engine.catalogue->current();
  const Dataset& drawn = snapshot ? snapshot->dataset : engine.dataset;
  // An engine without a catalogue (tests, tools) works its pools out here.
  BalancedPools ownPools;
  const BalancedPools* pools = nullptr;
  if (engine.options.balancedDraw) {
    if (snapshot) {
      pools = &snapshot->balanced;
    } else {
      ownPools = balancedPools(drawn, kQuestion);
      pools = &ownPools;
    }
  }
  if (count > 0 && drawn.drawable.empty()) return GeneratedCaptcha{CaptchaOutcome::kNoImages, {}};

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
  const Draws draws(drawn, pools);
  for (int i = 0; i < count; ++i) {
    const auto [category, file] = draws.next();
    ImgFakePath picture{id, *category + "/" + *file, ""};
    picture.Fake = ids[static_cast<std::size_t>(i) + 1] + ".png";
    captcha.Imgs.push_back(picture.Fake);
    sol.Imgs.push_back(*file);
    sol.ImgsSolution.push_back(*category);
    pictures.push_back(std::move(picture));
  }
  captcha.Question = kQuestion;
  sol.Question = kQuestion;
  // One ordered insert for the pictures, one for the captcha and one for
  // its solution, sent at once where the three share a store: the captcha
  // goes out only once all three are answered, and a captcha stored in part
  // (one insert refused) is never handed out and expires like the others.
  Error err;
  const bool oneStore = engine.pictures.store == engine.captchas.store &&
                        engine.captchas.store == engine.solutions.store;
  if (oneStore) {
    std::vector<Insertion> groups(3);
    groups[0].collection = engine.pictures.name;
    for (const ImgFakePath& p : pictures) groups[0].docs.push_back(toDocument(p));
    groups[1] = Insertion{engine.captchas.name, {toDocument(captcha)}};
    groups[2] = Insertion{engine.solutions.name, {toDocument(sol)}};
    err = engine.captchas.store->insertEach(groups);
  } else {
    if (!pictures.empty()) err = insertRecords(engine.pictures, pictures);
    if (!err) err = insertRecord(engine.captchas, captcha);
    if (!err) err = insertRecord(engine.solutions, sol);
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
