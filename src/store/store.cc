// The service's collections on a store, the indexes every look-up needs, grouped writes made in
// turn.
#include "store/store.h"

#include <string>

namespace tessaly {

// Ties the service's three collection names to one store, whose address they carry, and supplies
// the base class's fallbacks. Grouped writes are built from the single virtual operations, run one
// after another, while findAll and replaceOne just report that they are unsupported.
CaptchaCollections captchaCollectionsOn(Store& store) {
  return CaptchaCollections{
      .captchas = Collection{&store, std::string(kCaptchaCollection)},
      .solutions = Collection{&store, std::string(kCaptchaSolCollection)},
      .pictureNames = Collection{&store, std::string(kImgFakePathCollection)},
  };
}

Error Store::insertEach(const std::vector<Insertion>& groups) {
  for (const Insertion& g : groups) {
    if (g.docs.empty()) continue;
    // Nothing is rolled back: if the second of three groups fails, the first stays stored and the
    // third is not tried.
    if (Error err = insert(g.collection, g.docs)) return err;
  }
  return Error();
}

Error Store::findOneAndDeleteWith(std::string_view collection, std::string_view key,
                                  std::string_view value, const std::vector<Removal>& alongside,
                                  Document& out, Error& alongsideErr) {
  // When nothing matches, the removals alongside are not run.
  if (Error err = findOneAndDelete(collection, key, value, out)) return err;
  for (const Removal& r : alongside) {
    Error err = deleteAll(r.collection, r.key, r.value);
    // Later removals still run after a failure. Only the first error is kept, so `alongsideErr`
    // must come in empty.
    if (err && !alongsideErr) alongsideErr = std::move(err);
  }
  return Error();
}

Error Store::findAll(std::string_view collection, std::vector<Document>&) {
  return Error::Of("find all in " + std::string(collection) + ": not supported by this store");
}

Error Store::replaceOne(std::string_view collection, std::string_view, const Document&) {
  return Error::Of("replace in " + std::string(collection) + ": not supported by this store");
}

Error ensureIndexes(Store& store) {
  if (Error err = store.ensureIndex(kCaptchaSolCollection, "id")) return err;
  return store.ensureIndex(kImgFakePathCollection, "fake");
}

}  // namespace tessaly
