// The request log wrapper of every route.
#include "http/request_log.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "http/duration_text.h"

namespace tessaly {
namespace {

// Passes everything on and notes the status the reply goes out with: the
// first one set before any body byte, as the writers underneath keep it.
class StatusWatcher : public ResponseWriter {
 public:
  explicit StatusWatcher(ResponseWriter& inner) : inner_(inner) {}
  Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override {
    if (!fixed_) status_ = status;
    fixed_ = true;
    inner_.writeHeader(status);
  }
  bool write(std::string_view data) override {
    fixed_ = true;
    return inner_.write(data);
  }
  bool writeShared(const SharedBytes& data) override {
    fixed_ = true;
    return inner_.writeShared(data);
  }
  int status() const { return status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 200;
  bool fixed_ = false;
};

}  // namespace

Handler Logger(Handler inner, std::string name, Metrics& metrics) {
  return [inner = std::move(inner), name = std::move(name), &metrics](ResponseWriter& w,
                                                                      Request& r) {
    // Copied first: the line shows the request as received even if the handler edits it.
    std::string line = r.method + "\t" + r.target + "\t" + name + "\t";
    StatusWatcher watched(w);
    auto start = std::chrono::steady_clock::now();
    inner(watched, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    line += durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    logPrint(line);
    metrics.observeRequest(name, watched.status(), std::chrono::duration<double>(elapsed).count());
  };
}

}  // namespace tessaly
