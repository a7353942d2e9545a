// The process-wide collection handles, the indexes look-ups need, grouped writes made in turn.
#include "store/store.h"

namespace tessaly {
namespace {

Collection captchaHandle;
Collection captchaSolHandle;
Collection imgFakePathHandle;

}  // namespace

const Collection& captchaCollection = captchaHandle;
const Collection& captchaSolCollection = captchaSolHandle;
const Collection& imgFakePathCollection = imgFakePathHandle;

void bindCollections(Store& store) {
  captchaHandle = Collection{&store, "captchas"};
  captchaSolHandle = Collection{&store, "captchassolutions"};
  imgFakePathHandle = Collection{&store, "imgfakepath"};
}

Error Store::insertEach(const std::vector<Insertion>& groups) {
  for (const Insertion& g : groups) {
    if (g.docs.empty()) continue;
    if (Error err = insert(g.collection, g.docs)) return err;
  }
  return Error();
}

Error Store::findOneAndDeleteWith(std::string_view collection, std::string_view key,
                                  std::string_view value, const std::vector<Removal>& alongside,
                                  Document& out, Error& alongsideErr) {
  if (Error err = findOneAndDelete(collection, key, value, out)) return err;
  for (const Removal& r : alongside) {
    Error err = deleteAll(r.collection, r.key, r.value);
    if (err && !alongsideErr) alongsideErr = std::move(err);
  }
  return Error();
}

Error ensureIndexes(Store& store) {
  if (Error err = store.ensureIndex("captchassolutions", "id")) return err;
  return store.ensureIndex("imgfakepath", "fake");
}

}  // namespace tessaly
