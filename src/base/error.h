// Error values returned by every fallible operation, and the error sink.
#ifndef TESSALY_BASE_ERROR_H_
#define TESSALY_BASE_ERROR_H_

#include <string>
#include <string_view>
#include <utility>

namespace tessaly {

// What kind of failure an error is, so that callers can tell them apart
// without comparing texts.
enum class ErrorCode {
  kNone,      // no error
  kFailed,    // an operation failed; the text says which and why
  kNotFound,  // a look-up matched nothing
};

// An error value: either "no error" (the default) or an error with a code
// and a text. The text may be empty; what counts is whether an error is
// present.
class Error {
 public:
  Error() = default;
  static Error Of(std::string text) { return Error(ErrorCode::kFailed, std::move(text)); }
  static Error NotFound() { return Error(ErrorCode::kNotFound, "not found"); }

  // True when an error is present.
  explicit operator bool() const { return code_ != ErrorCode::kNone; }
  ErrorCode code() const { return code_; }
  bool notFound() const { return code_ == ErrorCode::kNotFound; }
  const std::string& text() const { return text_; }

 private:
  Error(ErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}

  ErrorCode code_ = ErrorCode::kNone;
  std::string text_;
};

// The system's description of errno value `err`, with its first letter in
// lower case ("no such file or directory"), as the error texts show it.
std::string errnoText(int err);

// The error sink: logs the error's text as one line of the process log when
// an error is present, and does nothing otherwise. Never stops the process.
void check(const Error& err);

}  // namespace tessaly

#endif  // TESSALY_BASE_ERROR_H_
