// The request router over the route table.
#include "server/router.h"

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/error.h"
#include "base/percent_decode.h"
#include "server/plain_reply.h"
#include "server/request_log.h"

namespace tessaly {
namespace {

// A template as literal runs and variables, with any final "/" split off.
struct Template {
  struct Piece {
    bool variable = false;
    std::string text;  // the literal run, or the variable's name
  };
  std::vector<Piece> pieces;
  bool trailingSlash = false;
};

struct Entry {
  std::string method;
  std::optional<Template> pattern;  // none when rejected: never matches
  Handler handler;
};

struct Router {
  std::vector<Entry> entries;
  std::map<std::string, size_t> byName;  // route name -> index into entries
};

std::optional<Template> parseTemplate(std::string_view pattern, std::string& why) {
  if (pattern.empty() || pattern.front() != '/') {
    why = "template does not begin with \"/\"";
    return std::nullopt;
  }
  Template t;
  if (pattern.back() == '/') {
    t.trailingSlash = true;
    pattern.remove_suffix(1);
  }
  std::set<std::string_view> names;
  while (!pattern.empty()) {
    size_t open = pattern.find('{');
    std::string_view literal = pattern.substr(0, open);
    if (literal.find('}') != std::string_view::npos) {
      why = "unbalanced braces in template";
      return std::nullopt;
    }
    if (!literal.empty()) t.pieces.push_back({false, std::string(literal)});
    if (open == std::string_view::npos) break;
    size_t close = pattern.find('}', open);
    std::string_view name = pattern.substr(open + 1, close - open - 1);
    if (close == std::string_view::npos || name.find('{') != std::string_view::npos) {
      why = "unbalanced braces in template";
      return std::nullopt;
    }
    if (name.empty() || !names.insert(name).second) {
      why = "empty or repeated variable name in template";
      return std::nullopt;
    }
    t.pieces.push_back({true, std::string(name)});
    pattern.remove_prefix(close + 1);
  }
  return t;
}

// Matches `pieces[i..]` against all of `path`; a variable takes the longest
// run of non-"/" characters that lets the rest match.
bool matchPieces(const std::vector<Template::Piece>& pieces, size_t i, std::string_view path,
                 std::map<std::string, std::string>& vars) {
  if (i == pieces.size()) return path.empty();
  const Template::Piece& piece = pieces[i];
  if (!piece.variable) {
    return path.starts_with(piece.text) &&
           matchPieces(pieces, i + 1, path.substr(piece.text.size()), vars);
  }
  size_t run = std::min(path.find('/'), path.size());
  for (size_t n = run; n >= 1; --n) {
    if (matchPieces(pieces, i + 1, path.substr(n), vars)) {
      vars[piece.text] = std::string(path.substr(0, n));
      return true;
    }
  }
  return false;
}

// Matches a clean path, which may carry one final "/" the template lacks or vice versa.
bool matchTemplate(const Template& t, std::string_view path,
                   std::map<std::string, std::string>& vars) {
  if (path.ends_with('/')) path.remove_suffix(1);
  return matchPieces(t.pieces, 0, path, vars);
}

// The parts of a request target a redirect may name: a redirect stays on
// this service, so the scheme and authority of an absolute-form target are
// dropped.
struct Target {
  std::string rawPath;
  std::string query;
};

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Origin form "/p?q" or absolute form "http://host/p?q"; nullopt for anything else.
std::optional<Target> splitTarget(std::string_view target) {
  Target t;
  if (!target.starts_with('/')) {
    size_t colon = target.find("://");
    if (colon == 0 || colon == std::string_view::npos ||
        !std::isalpha(static_cast<unsigned char>(target[0])))
      return std::nullopt;
    for (size_t i = 0; i < colon; ++i) {
      if (!isSchemeChar(target[i])) return std::nullopt;
    }
    target.remove_prefix(std::min(target.find_first_of("/?", colon + 3), target.size()));
  }
  size_t q = target.find('?');
  t.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  return t;
}

// Characters a path may carry unescaped: unreserved, sub-delims, ":", "@", "/".
bool pathSafe(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Escapes what a path cannot carry; with `keepEscapes`, "%" is taken as
// starting an escape already present.
std::string percentEncode(std::string_view s, bool keepEscapes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (pathSafe(c) || (keepEscapes && c == '%')) {
      out.push_back(ch);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = std::min(path.find('/', pos), path.size());
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += "/";
    out += seg;
  }
  if (out.empty() || path.back() == '/') out += "/";
  return out;
}

// The escaped form of the decoded path `wanted`: `rawCandidate`, the client's
// raw path edited the same way, when it still decodes to `wanted`; otherwise
// `wanted` escaped afresh (the client's escapes hid a "/" or a dot segment).
std::string escapedPath(std::string_view rawCandidate, std::string_view wanted) {
  std::optional<std::string> decoded = percentDecode(rawCandidate);
  if (decoded && *decoded == wanted) return percentEncode(rawCandidate, true);
  return percentEncode(wanted, false);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void notFound(ResponseWriter& w) { plainReply(w, 404, "404 page not found\n"); }

void redirect(ResponseWriter& w, const Target& t, const std::string& path, bool withNote) {
  std::string location = path;
  if (!t.query.empty()) location += "?" + t.query;
  w.header().set("Location", location);
  if (withNote) w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (withNote) w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

void route(const Router& router, ResponseWriter& w, Request& r) {
  if (r.target == "*") return notFound(w);
  std::optional<Target> target = splitTarget(r.target);
  std::optional<std::string> path = target ? percentDecode(target->rawPath) : std::nullopt;
  if (!path) return plainReply(w, 400, "400 Bad Request\n");

  std::string clean = cleanPath(*path);
  if (clean != *path) {
    return redirect(w, *target, escapedPath(cleanPath(target->rawPath), clean), false);
  }

  for (const Entry& e : router.entries) {
    std::map<std::string, std::string> vars;
    if (!e.pattern || e.method != r.method || !matchTemplate(*e.pattern, clean, vars)) continue;
    if (clean.ends_with('/') == e.pattern->trailingSlash) {
      r.vars = std::move(vars);
      return e.handler(w, r);
    }
    std::string raw = target->rawPath;
    if (e.pattern->trailingSlash) {
      clean += "/";
      raw += "/";
    } else {
      clean.pop_back();
      if (raw.ends_with('/')) raw.pop_back();
    }
    return redirect(w, *target, escapedPath(raw, clean), r.method == "GET");
  }
  notFound(w);
}

}  // namespace

Handler makeRouter(const Routes& table, ServerMetrics& metrics) {
  auto router = std::make_shared<Router>();
  for (const Route& row : table) {
    Entry& e = router->entries.emplace_back();
    e.method = asciiUpper(row.Method);
    std::string why;
    e.pattern = parseTemplate(row.Pattern, why);
    if (e.pattern && !router->byName.emplace(row.Name, router->entries.size() - 1).second) {
      e.pattern.reset();
      why = "route name already taken";
    }
    if (!e.pattern) {
      check(Error::Of("route \"" + row.Name + "\" (" + row.Pattern + ") not registered: " + why));
      continue;
    }
    e.handler = Logger(row.HandlerFunc, row.Name, metrics);
  }
  return [router = std::shared_ptr<const Router>(std::move(router))](
             ResponseWriter& w, Request& r) { route(*router, w, r); };
}

}  // namespace tessaly
