// The process-wide collection handles and the indexes every look-up needs.
#include "store/store.h"

namespace tessaly {
namespace {

// Keeps the three collection handles, which hold a null store until bindCollections runs, so
// start-up must bind them before a record is stored.
Collection captchaHandle;
Collection captchaSolHandle;
Collection imgFakePathHandle;

}  // namespace

// These refer to the handles themselves, so what bindCollections assigns later shows through them.
const Collection& captchaCollection = captchaHandle;
const Collection& captchaSolCollection = captchaSolHandle;
const Collection& imgFakePathCollection = imgFakePathHandle;

void bindCollections(Store& store) {
  captchaHandle = Collection{&store, "captchas"};
  captchaSolHandle = Collection{&store, "captchassolutions"};
  imgFakePathHandle = Collection{&store, "imgfakepath"};
}

Error ensureIndexes(Store& store) {
  // A failure here returns at once, leaving the "fake" index untried.
  if (Error err = store.ensureIndex("captchassolutions", "id")) return err;
  return store.ensureIndex("imgfakepath", "fake");
}

}  // namespace tessaly
