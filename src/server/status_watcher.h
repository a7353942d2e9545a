// A response writer that passes everything on and notes the reply's status and body size.
#ifndef TESSALY_SERVER_STATUS_WATCHER_H_
#define TESSALY_SERVER_STATUS_WATCHER_H_

#include <cstddef>
#include <string_view>

#include "server/handler.h"

namespace tessaly {

// Notes the status the reply goes out with (the first one set before any
// body byte, as the writers underneath keep it; 200 when none is) and the
// body bytes the handler wrote. `inner` outlives it.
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
    bodyBytes_ += data.size();
    return inner_.write(data);
  }
  bool writeShared(const SharedBytes& data) override {
    fixed_ = true;
    bodyBytes_ += data ? data->size() : 0;
    return inner_.writeShared(data);
  }
  int status() const { return status_; }
  std::size_t bodyBytes() const { return bodyBytes_; }

 private:
  ResponseWriter& inner_;
  int status_ = 200;
  bool fixed_ = false;
  std::size_t bodyBytes_ = 0;
};

}  // namespace tessaly

#endif  // TESSALY_SERVER_STATUS_WATCHER_H_
