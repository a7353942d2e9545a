// A client of the service's captcha endpoints: make a captcha, look at its
// pictures, answer it; over a picture folder whose categories tell apart by size.
#ifndef TESSALY_TESTS_SUPPORT_CAPTCHA_CLIENT_H_
#define TESSALY_TESTS_SUPPORT_CAPTCHA_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tessaly::testing {

// Writes an image folder at rel: "leopard" holds a 40x30 PNG, "cat" a
// 20x10 JPEG, so a served picture's width tells its category.
void writeSizedCategories(const TempDir& dir, const std::string& rel = "images");

// A captcha as GET /captcha handed it out.
struct ServedCaptcha {
  std::string id;
  std::vector<std::string> pictures;  // the public names (6 to 16), ".png" included
};

// Each call's reply arrives within `timeout` or counts as none (status 0).
class CaptchaClient {
 public:
  explicit CaptchaClient(std::uint16_t port,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15))
      : port_(port), timeout_(timeout) {}

  HttpReply getCaptcha() const;
  HttpReply getPicture(const std::string& name) const;
  HttpReply postAnswer(const std::string& id, const std::vector<std::int64_t>& selection) const;

  // The captcha of a 200 reply to GET /captcha; nullopt for any other reply.
  static std::optional<ServedCaptcha> parse(const HttpReply& reply);
  // GET /captcha, parsed; nullopt when it failed.
  std::optional<ServedCaptcha> make() const;
  // The right selection, read from the served pictures (1 for a leopard);
  // nullopt when a picture was not served as a JPEG of a known size.
  std::optional<std::vector<std::int64_t>> solve(const ServedCaptcha& c) const;

 private:
  std::uint16_t port_;
  std::chrono::milliseconds timeout_;
};

// `selection` with its first position flipped.
std::vector<std::int64_t> wrongAnswer(std::vector<std::int64_t> selection);

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_CAPTCHA_CLIENT_H_
