// An identifier source that times each identifier another source makes.
#ifndef TESSALY_CAPTCHA_METERED_IDS_H_
#define TESSALY_CAPTCHA_METERED_IDS_H_

#include "captcha/uuid.h"
#include "metrics/metrics.h"

namespace tessaly {

// Passes newId on to `inner` and records how long each call took. Both
// outlive the wrapper.
class MeteredIdSource : public IdSource {
 public:
  MeteredIdSource(IdSource& inner, Metrics& metrics) : inner_(inner), metrics_(metrics) {}

  Error newId(std::string& id) override {
    Stopwatch watch;
    Error err = inner_.newId(id);
    metrics_.observeIdCommand(watch.seconds());
    return err;
  }

  // A batch's runs go side by side: its time counts once, as one wait.
  Error newIds(std::size_t count, std::vector<std::string>& ids) override {
    Stopwatch watch;
    Error err = inner_.newIds(count, ids);
    metrics_.observeIdCommand(watch.seconds());
    return err;
  }

 private:
  IdSource& inner_;
  Metrics& metrics_;
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_METERED_IDS_H_
