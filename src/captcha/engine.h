// What the captcha functions work on: built by start-up, handed down to the handlers.
#ifndef TESSALY_CAPTCHA_ENGINE_H_
#define TESSALY_CAPTCHA_ENGINE_H_

#include "adapters/speech.h"
#include "captcha/audio_recordings.h"
#include "captcha/catalogue.h"
#include "captcha/expiry_queue.h"
#include "captcha/options.h"
#include "captcha/uuid.h"
#include "dataset/dataset.h"
#include "store/store.h"

namespace tessaly {

// Start-up fills it with the dataset it read and the collections it made
// (captchaCollectionsOn); tests with their own. Everything referred to
// outlives the engine.
struct CaptchaEngine {
  const Dataset& dataset;
  Collection captchas;   // "captchas"
  Collection solutions;  // "captchassolutions"
  Collection pictures;   // "imgfakepath"
  IdSource& ids;
  const CaptchaOptions& options = defaultCaptchaOptions();
  // "captchaspassed": the captchas answered right and not yet verified by
  // a site; used only with a site secret.
  Collection passed = {};
  // With a lifetime, each captcha stored is noted here for the sweep to
  // remove when it expires; none without.
  ExpiryQueue* expiring = nullptr;
  // When set, captchas are drawn from its current snapshot, which a reading
  // of the image folder may replace, instead of from `dataset`.
  const Catalogue* catalogue = nullptr;
  // "audiocaptchas" and the voice that speaks them: used only with the
  // audio challenge.
  Collection audio = {};
  SpeechSynthesizer* speech = nullptr;
  // The recordings rendered, each kept for its next fetches, and the bound
  // on renderings at once: used only with the audio challenge.
  AudioRecordings* recordings = nullptr;
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_ENGINE_H_
