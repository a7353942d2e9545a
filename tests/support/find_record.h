// Reading a stored record back by one of its fields, for tests that check what the service stored.
#ifndef TESSALY_TESTS_SUPPORT_FIND_RECORD_H_
#define TESSALY_TESTS_SUPPORT_FIND_RECORD_H_

#include <string_view>

#include "base/error.h"
#include "store/records.h"
#include "store/store.h"

namespace tessaly {

// Fills `r` from the first document whose `key` equals `value`; a
// not-found error (and `r` untouched) when nothing matches.
template <typename Record>
Error findRecord(const Collection& c, std::string_view key, std::string_view value, Record& r) {
  Document doc;
  if (Error err = c.store->findOne(c.name, key, value, doc)) return err;
  return fromDocument(doc, r);
}

}  // namespace tessaly

#endif  // TESSALY_TESTS_SUPPORT_FIND_RECORD_H_
