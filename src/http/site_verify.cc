// The form-post verification: same single use and secret handling as /verify, other wire shape.
#include "http/site_verify.h"

#include <array>
#include <ctime>
#include <string_view>

#include "adapters/json_reader.h"
#include "adapters/json_writer.h"
#include "captcha/options.h"
#include "captcha/site_table.h"
#include "captcha/uuid.h"
#include "captcha/validate.h"
#include "http/form_body.h"

namespace tessaly {
namespace {

// Wipes the body and the copy of the secret given when the handler
// returns, however it returns.
class WipedOnReturn {
 public:
  WipedOnReturn(std::string& body, std::string& given) : body_(body), given_(given) {}
  WipedOnReturn(const WipedOnReturn&) = delete;
  WipedOnReturn& operator=(const WipedOnReturn&) = delete;
  ~WipedOnReturn() {
    wipeSecret(given_);
    wipeSecret(body_);
  }

 private:
  std::string& body_;
  std::string& given_;
};

// Epoch seconds as ISO 8601 in UTC, "2027-01-04T02:42:30Z".
std::string isoTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (gmtime_r(&t, &parts) == nullptr) return {};
  std::array<char, 32> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text.data(), n);
}

// Whether the body is JSON by its Content-Type's media type (parameters
// such as a charset aside); any other is read as a form.
bool jsonBody(const Request& r) {
  const std::string* type = r.headers.get("Content-Type");
  if (type == nullptr) return false;
  std::string_view media = *type;
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  std::string lower(media);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "application/json";
}

void reply(ResponseWriter& w, const SiteVerdict& verdict) {
  w.header().set("Content-Type", "application/json");
  w.write(siteVerifyJson(verdict) + "\n");
}

}  // namespace

std::string siteVerifyJson(const SiteVerdict& verdict) {
  std::string out = verdict.success ? "{\"success\":true" : "{\"success\":false";
  if (verdict.created) {
    out += ",\"challenge_ts\":";
    appendJsonString(out, isoTime(*verdict.created));
  }
  out += ",\"hostname\":";
  appendJsonString(out, verdict.hostname);
  out += ",\"error-codes\":";
  appendJsonStringArray(out, &verdict.errorCodes);
  if (verdict.score) {
    out += ",\"score\":" + scoreNumber(verdict.score->tenths) + ",\"reasons\":";
    appendJsonStringArray(out, &verdict.score->reasons);
  }
  out += '}';
  return out;
}

void SiteVerifyCaptcha(const Endpoints& e, ResponseWriter& w, Request& r) {
  w.header().set("Cache-Control", "no-store");
  const std::string& secret = e.engine.options.siteSecret;
  std::string given, response, remoteIp, siteKey;
  WipedOnReturn wiped(r.body, given);
  Error unread;
  if (jsonBody(r)) {
    const std::array fields{
        JsonField{.key = "secret", .text = &given},
        JsonField{.key = "response", .text = &response},
        JsonField{.key = "remoteip", .text = &remoteIp},
        JsonField{.key = "sitekey", .text = &siteKey},
    };
    unread = readJsonObject(r.body, fields, JsonTrailing::kOnlyWhitespace);
  } else {
    const std::array fields{
        FormField{.key = "secret", .text = &given},
        FormField{.key = "response", .text = &response},
        FormField{.key = "remoteip", .text = &remoteIp},
        FormField{.key = "sitekey", .text = &siteKey},
    };
    unread = readFormBody(r.body, fields);
  }
  SiteVerdict verdict;
  if (unread) {
    // The reader's text may quote the body, and so the secret: it goes nowhere.
    e.metrics.countVerification(VerifyResult::kRefused);
    verdict.errorCodes = {"bad-request"};
    return reply(w, verdict);
  }
  // The single unnamed site's secret, and with site keys those of the sites.
  const bool unnamedSite = !secret.empty() && sameSecret(given, secret);
  std::shared_ptr<const SiteTable> sites;
  if (e.sites != nullptr) sites = e.sites->current();
  const std::int64_t now = e.engine.options.now();
  if (given.empty()) {
    verdict.errorCodes.emplace_back("missing-input-secret");
  } else if (!unnamedSite && (sites == nullptr || !sites->anyOpens(given, now))) {
    verdict.errorCodes.emplace_back("invalid-input-secret");
  }
  if (response.empty()) verdict.errorCodes.emplace_back("missing-input-response");
  if (!verdict.errorCodes.empty()) {
    const bool refused = verdict.errorCodes.front() != "missing-input-response";
    e.metrics.countVerification(refused ? VerifyResult::kRefused : VerifyResult::kFailed);
    return reply(w, verdict);
  }
  if (!isUuidText(response)) {
    e.metrics.countVerification(VerifyResult::kFailed);
    verdict.errorCodes.emplace_back("invalid-input-response");
    return reply(w, verdict);
  }
  if (sites != nullptr) {
    // A pass is for the secret of the site its captcha was made for; under
    // any other it stays for that site. Only a pass read here may be
    // verified: every pass of a captcha is of its one site, but one recorded
    // after a look-up that found none was judged by no secret.
    std::string site;
    if (Error looked = passSite(e.engine, response, site)) {
      if (!looked.notFound()) check(std::move(looked));
      e.metrics.countVerification(VerifyResult::kFailed);
      verdict.errorCodes.emplace_back("timeout-or-duplicate");
      return reply(w, verdict);
    }
    r.logTag = site;
    const Site* own = site.empty() ? nullptr : sites->find(site);
    const bool opens = site.empty() ? unnamedSite : own != nullptr && secretOpens(*own, given, now);
    if (!opens) {
      e.metrics.countVerification(VerifyResult::kRefused);
      if (!site.empty()) e.metrics.countSiteEvent(site, SiteEvent::kRefused);
      verdict.errorCodes.emplace_back("invalid-input-secret");
      return reply(w, verdict);
    }
  }
  PassFacts facts;
  verdict.success = verifyPass(e.engine, response, &facts);
  e.metrics.countVerification(verdict.success ? VerifyResult::kPassed : VerifyResult::kFailed);
  if (verdict.success && !facts.site.empty()) {
    e.metrics.countSiteEvent(facts.site, SiteEvent::kPassed);
  }
  if (!verdict.success) {
    verdict.errorCodes.emplace_back("timeout-or-duplicate");
    return reply(w, verdict);
  }
  verdict.created = facts.created;
  verdict.hostname = facts.host;
  verdict.score = scorePass(facts);
  reply(w, verdict);
}

}  // namespace tessaly
