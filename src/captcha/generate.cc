// Captcha generation: random draws, public names and the three document kinds.
#include "captcha/generate.h"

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

  std::string id;
  if (Error err = engine.ids.newId(id)) return failed(err);

  Captcha captcha;
  captcha.Id = id;
  CaptchaSol sol;
  sol.Id = id;
  for (int i = 0; i < count; ++i) {
    const std::string& category =
        drawable[generateRandInt(0, static_cast<std::int64_t>(drawable.size()))];
    const std::vector<std::string>& entries = engine.dataset.entries.at(category);
    const std::string& file = entries[generateRandInt(0, static_cast<std::int64_t>(entries.size()))];

    ImgFakePath picture{id, category + "/" + file, ""};
    std::string name;
    if (Error err = engine.ids.newId(name)) return failed(err);
    picture.Fake = name + ".png";
    if (Error err = insertRecord(engine.pictures, picture)) return failed(err);

    captcha.Imgs.push_back(std::move(picture.Fake));
    sol.Imgs.push_back(file);
    sol.ImgsSolution.push_back(category);
  }
  captcha.Question = kQuestion;
  sol.Question = kQuestion;
  if (Error err = insertRecord(engine.captchas, captcha)) return failed(err);
  if (Error err = insertRecord(engine.solutions, sol)) return failed(err);
  return GeneratedCaptcha{CaptchaOutcome::kMade, std::move(captcha)};
}

}  // namespace tessaly
