// The route table, the root handler and the assembly of the HTTP front.
#ifndef TESSALY_HTTP_ROUTES_H_
#define TESSALY_HTTP_ROUTES_H_

#include "http/cors.h"
#include "http/handler.h"
#include "http/router.h"

namespace tessaly {

// "ask for images in /r\n".
void Index(ResponseWriter& w, Request& r);

// The four endpoints in matching order: Index, GetImage, GetCaptcha, AnswerCaptcha.
extern const Routes routes;

// The router over `routes`, each handler wrapped in the request log.
Handler NewRouter();

// The CORS filter's lists: every origin, the two extra request headers,
// and GET, HEAD, POST, PUT, OPTIONS.
CorsOptions serviceCorsOptions();

}  // namespace tessaly

#endif  // TESSALY_HTTP_ROUTES_H_
