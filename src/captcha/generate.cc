// Captcha generation: random draws, public names and the three document kinds.
#include "captcha/generate.h"

#include <algorithm>

#include "base/error.h"
#include "captcha/random.h"
#include "store/store.h"

namespace tessaly {
namespace {

GeneratedCaptcha failed(const Error& err) {
  check(err);
  return GeneratedCaptcha{CaptchaOutcome::kFailed, {}};
}

}  // namespace

GeneratedCaptcha generateCaptcha(const CaptchaEngine& engine, int count) {
  const std::vector<std::string>& drawable = engine.dataset.drawable;
  if (count > 0 && drawable.empty()) return GeneratedCaptcha{CaptchaOutcome::kNoImages, {}};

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
    const std::string& category =
        drawable[generateRandInt(0, static_cast<std::int64_t>(drawable.size()))];
    const std::vector<std::string>& entries = engine.dataset.entries.at(category);
    const std::string& file =
        entries[generateRandInt(0, static_cast<std::int64_t>(entries.size()))];

    ImgFakePath picture{id, category + "/" + file, ""};
    picture.Fake = ids[static_cast<std::size_t>(i) + 1] + ".png";
    captcha.Imgs.push_back(picture.Fake);
    sol.Imgs.push_back(file);
    sol.ImgsSolution.push_back(category);
    pictures.push_back(std::move(picture));
  }
  captcha.Question = kQuestion;
  sol.Question = kQuestion;
  // One ordered insert for the pictures, then the captcha, then its solution:
  // a captcha is only ever stored with its pictures' names in place.
  Error err;
  if (!pictures.empty()) err = insertRecords(engine.pictures, pictures);
  if (!err) err = insertRecord(engine.captchas, captcha);
  if (!err) err = insertRecord(engine.solutions, sol);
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
