// Connecting to the store and the stored form of the three record kinds.
#include "captcha/store.h"

#include <unistd.h>

#include <cstdlib>

namespace tessaly {

Collection captchaCollection;
Collection captchaSolCollection;
Collection imgFakePathCollection;

namespace {

void appendText(bson_t* doc, const char* key, const std::string& value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

void appendList(bson_t* doc, const char* key, const std::vector<std::string>& list) {
  bson_t array;
  bson_append_array_begin(doc, key, -1, &array);
  char indexKey[16];
  for (size_t i = 0; i < list.size(); ++i) {
    const char* k;
    bson_uint32_to_string(static_cast<uint32_t>(i), &k, indexKey, sizeof indexKey);
    bson_append_utf8(&array, k, -1, list[i].data(), static_cast<int>(list[i].size()));
  }
  bson_append_array_end(doc, &array);
}

// Decodes the elements of a document into fields by key.
class Decoder {
 public:
  explicit Decoder(const bson_t& doc) : doc_(doc) {}

  void text(const char* key, std::string& out) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &doc_, key)) return;
    if (BSON_ITER_HOLDS_UTF8(&it)) {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      out.assign(s, len);
    } else if (!BSON_ITER_HOLDS_NULL(&it)) {
      fail(key);
    }
  }

  void list(const char* key, std::vector<std::string>& out) {
    bson_iter_t it, child;
    if (!bson_iter_init_find(&it, &doc_, key)) return;
    if (BSON_ITER_HOLDS_NULL(&it)) return;
    if (!BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &child)) return fail(key);
    std::vector<std::string> items;
    while (bson_iter_next(&child)) {
      if (!BSON_ITER_HOLDS_UTF8(&child)) return fail(key);
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&child, &len);
      items.emplace_back(s, len);
    }
    out = std::move(items);
  }

  Error result() const { return error_; }

 private:
  void fail(const char* key) {
    if (!error_) error_ = Error::Of(std::string("stored document: unexpected type under \"") + key + "\"");
  }

  const bson_t& doc_;
  Error error_;
};

UniqueBson newDocument() { return UniqueBson(bson_new()); }

}  // namespace

Error connectStore(const MongoConfig& config, const MongoTimeouts& timeouts,
                   std::unique_ptr<MongoClient>& out) {
  return MongoClient::connect(config.Ip, timeouts, out);
}

MongoClient* getSession(const MongoConfig& config) {
  std::unique_ptr<MongoClient> client;
  if (Error err = connectStore(config, MongoTimeouts{}, client)) {
    std::string line = "panic: " + err.text() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(2);
  }
  return client.release();  // held for the life of the process
}

std::string chooseDatabase(const MongoConfig& config, const MongoClient& client) {
  return config.Database.empty() ? client.defaultDatabase() : config.Database;
}

void bindCollections(MongoClient* client, const std::string& database) {
  captchaCollection = Collection{client, database, "captchas"};
  captchaSolCollection = Collection{client, database, "captchassolutions"};
  imgFakePathCollection = Collection{client, database, "imgfakepath"};
}

Error ensureIndexes() {
  if (Error err = captchaSolCollection.client->ensureIndex(captchaSolCollection.database,
                                                           captchaSolCollection.name, "id")) {
    return err;
  }
  return imgFakePathCollection.client->ensureIndex(imgFakePathCollection.database,
                                                   imgFakePathCollection.name, "fake");
}

UniqueBson toDocument(const Captcha& r) {
  UniqueBson doc = newDocument();
  appendText(doc.get(), "id", r.Id);
  appendList(doc.get(), "imgs", r.Imgs);
  appendText(doc.get(), "question", r.Question);
  appendText(doc.get(), "date", r.Date);
  return doc;
}

UniqueBson toDocument(const CaptchaSol& r) {
  UniqueBson doc = newDocument();
  appendText(doc.get(), "id", r.Id);
  appendList(doc.get(), "imgs", r.Imgs);
  appendList(doc.get(), "imgssolution", r.ImgsSolution);
  appendText(doc.get(), "question", r.Question);
  appendText(doc.get(), "date", r.Date);
  return doc;
}

UniqueBson toDocument(const ImgFakePath& r) {
  UniqueBson doc = newDocument();
  appendText(doc.get(), "captchaid", r.CaptchaId);
  appendText(doc.get(), "real", r.Real);
  appendText(doc.get(), "fake", r.Fake);
  return doc;
}

Error fromDocument(const bson_t& doc, Captcha& r) {
  Decoder d(doc);
  d.text("id", r.Id);
  d.list("imgs", r.Imgs);
  d.text("question", r.Question);
  d.text("date", r.Date);
  return d.result();
}

Error fromDocument(const bson_t& doc, CaptchaSol& r) {
  Decoder d(doc);
  d.text("id", r.Id);
  d.list("imgs", r.Imgs);
  d.list("imgssolution", r.ImgsSolution);
  d.text("question", r.Question);
  d.text("date", r.Date);
  return d.result();
}

Error fromDocument(const bson_t& doc, ImgFakePath& r) {
  Decoder d(doc);
  d.text("captchaid", r.CaptchaId);
  d.text("real", r.Real);
  d.text("fake", r.Fake);
  return d.result();
}

}  // namespace tessaly
