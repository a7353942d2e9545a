// Finding records of captchas that have not outlived their lifetime.
#ifndef TESSALY_CAPTCHA_LIVE_RECORDS_H_
#define TESSALY_CAPTCHA_LIVE_RECORDS_H_

#include <string_view>

#include "captcha/options.h"
#include "store/store.h"

namespace tessaly {

// Fills `r` from the first document of `c` whose `key` equals `value`; the
// store's error when the look-up fails (Error::NotFound() when nothing
// matches). A document made a lifetime or more ago (when `options` sets one)
// is the error "<collection> <value> has expired" instead, `r` untouched.
template <typename Record>
Error findLiveRecord(const Collection& c, const CaptchaOptions& options, std::string_view key,
                     std::string_view value, Record& r) {
  Document doc;
  if (Error err = c.store->findOne(c.name, key, value, doc)) return err;
  if (hasExpired(options, doc.created)) {
    return Error::Of(c.name + " " + std::string(value) + " has expired");
  }
  return fromDocument(doc, r);
}

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_LIVE_RECORDS_H_
