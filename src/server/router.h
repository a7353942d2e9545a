// The request router: path cleaning, ordered matching on method and path template, redirects.
#ifndef TESSALY_SERVER_ROUTER_H_
#define TESSALY_SERVER_ROUTER_H_

#include <string>
#include <vector>

#include "server/handler.h"
#include "server/server_metrics.h"

namespace tessaly {

// One row of a route table. `Pattern` is literal text with variables written
// as "{name}"; a variable matches one or more characters other than "/".
struct Route {
  std::string Name;
  std::string Method;
  std::string Pattern;
  Handler HandlerFunc;
};
using Routes = std::vector<Route>;

// Builds the router over `table`, matched in table order. Each row's handler
// is wrapped with Logger(handler, Name, metrics) and its method upper-cased. A row
// whose pattern is malformed (not starting with "/", unbalanced braces, an
// empty or repeated variable name) or whose name repeats an earlier row's is
// logged and never matches.
//
// Per request, on the percent-decoded path of the target (origin form, or
// the path and query of an absolute-form target):
//  - "*": the not-found reply below; a target of any other form or with a
//    bad percent escape in its path: 400 "400 Bad Request\n" as text/plain;
//  - a path that is not clean (empty, "//", "." or ".." segments): 301 to
//    the clean path, the client's escapes kept where they still fit, the
//    query kept, empty body;
//  - the first route whose method equals the request's exactly and whose
//    template matches the path with or without one trailing "/": if exactly
//    one of path and template ends in "/", 301 to the path with that slash
//    removed (or added), with an HTML note as body for GET; otherwise the
//    route's handler runs with Request::vars holding the decoded segments;
//  - no such route: 404 "404 page not found\n" as text/plain with nosniff.
Handler makeRouter(const Routes& table, ServerMetrics& metrics = noServerMetrics());

}  // namespace tessaly

#endif  // TESSALY_SERVER_ROUTER_H_
