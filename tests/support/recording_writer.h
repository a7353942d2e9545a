// A ResponseWriter that records the reply in memory, for handler tests.
#ifndef TESSALY_TESTS_SUPPORT_RECORDING_WRITER_H_
#define TESSALY_TESTS_SUPPORT_RECORDING_WRITER_H_

#include <optional>
#include <string>
#include <string_view>

#include "server/handler.h"

namespace tessaly {

// Like the server, fixes status and headers at the first writeHeader or
// write; header changes after that do not reach `sent`.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (!status_) {
      status_ = status;
      sent_ = headers_;
    }
  }
  bool write(std::string_view data) override {
    writeHeader(200);
    body_.append(data);
    return true;
  }

  // 200 when the handler set nothing, as the server answers.
  int status() const { return status_.value_or(200); }
  // The headers as sent; the live ones when nothing was sent yet.
  const Headers& sent() const { return status_ ? sent_ : headers_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;
  Headers sent_;
  std::optional<int> status_;
  std::string body_;
};

}  // namespace tessaly

#endif  // TESSALY_TESTS_SUPPORT_RECORDING_WRITER_H_
