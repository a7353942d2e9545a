// Serving the built-in web files with validators, so that browsers and proxies keep them.
#include "http/web_files.h"

#include <string>

namespace tessaly {
namespace {

// The files change only with a new release; a week in caches, then a
// revalidation by ETag that costs a 304.
constexpr std::string_view kCacheControl = "public, max-age=604800";

// Whether an If-None-Match value (a list of entity tags, weak ones
// included) names `etag`.
bool namesTag(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view tag = list.substr(0, comma);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

void GetWebFile(const WebFile& file, ResponseWriter& w, Request& r) {
  Headers& h = w.header();
  // The files are public and cached by shared caches for a week: an echoed
  // Origin would be kept and handed to every other site, whose pages would
  // then be refused the file.
  h.set("Access-Control-Allow-Origin", "*");
  h.set("ETag", std::string(file.etag));
  h.set("Cache-Control", std::string(kCacheControl));
  if (const std::string* given = r.headers.get("If-None-Match");
      given && namesTag(*given, file.etag)) {
    w.writeHeader(304);
    return;
  }
  h.set("Content-Type", std::string(file.contentType));
  w.write(file.body);
}

}  // namespace tessaly
