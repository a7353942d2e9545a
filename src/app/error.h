// Error values returned by every fallible operation, and the error sink.
#ifndef TESSALY_APP_ERROR_H_
#define TESSALY_APP_ERROR_H_

#include <string>
#include <string_view>
#include <utility>

namespace tessaly {

// An error value: either "no error" (the default) or an error with a text.
// The text may be empty; what counts is whether an error is present.
class Error {
 public:
  Error() = default;
  static Error Of(std::string text) { return Error(std::move(text)); }

  // True when an error is present.
  explicit operator bool() const { return failed_; }
  bool failed() const { return failed_; }
  const std::string& text() const { return text_; }

 private:
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  bool failed_ = false;
  std::string text_;
};

// The system's description of errno value `err`, with its first letter in
// lower case ("no such file or directory"), as the error texts show it.
std::string errnoText(int err);

// The error sink: logs the error's text as one line of the process log when
// an error is present, and does nothing otherwise. Never stops the process.
void check(const Error& err);

}  // namespace tessaly

#endif  // TESSALY_APP_ERROR_H_
