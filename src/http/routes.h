// The route table, the root handler and the assembly of the HTTP front.
#ifndef TESSALY_HTTP_ROUTES_H_
#define TESSALY_HTTP_ROUTES_H_

#include "http/endpoints.h"
#include "server/cors.h"
#include "server/handler.h"
#include "server/router.h"

namespace tessaly {

// "ask for images in /r\n".
void Index(ResponseWriter& w, Request& r);

// The four endpoints in matching order: Index, GetImage, GetCaptcha,
// AnswerCaptcha, their handlers serving from `e` (GetCaptcha and
// AnswerCaptcha behind e's per-client limits); then VerifyCaptcha, behind
// its own limit, when the engine's options set a site secret; then GetAudioCaptcha and GetAudio
// (GET /audio, /audio/{audioName}) with the audio challenge; then GetWidgetScript and
// GetWidgetStyle (GET /widget.js, /widget.css) when e.serveWidget is set,
// and GetPowWorkerScript (GET /pow-worker.js) then or when e.work is.
Routes routes(const Endpoints& e);

// The router over routes(e), each handler wrapped in the request log,
// which also records into e.metrics.
Handler NewRouter(const Endpoints& e);

// Whether `r` needs neither the store nor a file: GET or HEAD of "/"
// (with or without a query) or of a built-in web file, or any OPTIONS.
// Answered from memory, it may run where nothing may block.
bool answeredFromMemory(const Request& r);

// The CORS filter's lists: every origin, the two extra request headers,
// and GET, HEAD, POST, PUT, OPTIONS.
CorsOptions serviceCorsOptions();

}  // namespace tessaly

#endif  // TESSALY_HTTP_ROUTES_H_
