// The service's collections on a store and the indexes every look-up needs.
#include "store/store.h"

#include <string>

namespace tessaly {

CaptchaCollections captchaCollectionsOn(Store& store) {
  return CaptchaCollections{
      .captchas = Collection{&store, std::string(kCaptchaCollection)},
      .solutions = Collection{&store, std::string(kCaptchaSolCollection)},
      .pictureNames = Collection{&store, std::string(kImgFakePathCollection)},
  };
}

Error ensureIndexes(Store& store) {
  if (Error err = store.ensureIndex(kCaptchaSolCollection, "id")) return err;
  return store.ensureIndex(kImgFakePathCollection, "fake");
}

}  // namespace tessaly
