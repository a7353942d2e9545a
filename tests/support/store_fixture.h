// A store bound to a database of its own on the test server, for the store's own tests.
#ifndef TESSALY_TESTS_SUPPORT_STORE_FIXTURE_H_
#define TESSALY_TESTS_SUPPORT_STORE_FIXTURE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/mongo_client.h"
#include "store/mongo_store.h"

namespace tessaly::testing {

// One element of a stored document: its key and BSON type.
struct Element {
  std::string key;
  bson_type_t type;
  bool operator==(const Element&) const = default;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Every document of `collection`, in the order they were stored.
  std::vector<UniqueBson> documents(const std::string& collection);
  // Stores {"_id": <id>, "id": <tag>} bypassing the store: `id` appends the
  // "_id" element of the caller's choice to the document.
  void insertRaw(const std::string& collection, const std::string& tag,
                 void (*appendId)(bson_t* doc, std::int64_t arg), std::int64_t arg);

  std::unique_ptr<MongoStore> store_;
  std::string database_;
  // The service's three collections on store_.
  Collection captchaCollection, captchaSolCollection, imgFakePathCollection;
};

std::vector<Element> elementsOf(const bson_t& doc);
std::string textOf(const bson_t& doc, const char* key);
std::vector<std::string> listOf(const bson_t& doc, const char* key);

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_STORE_FIXTURE_H_
