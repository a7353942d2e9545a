// The server's client-naming hooks for the service's trusted proxies.
#ifndef TESSALY_HTTP_PROXY_OPTIONS_H_
#define TESSALY_HTTP_PROXY_OPTIONS_H_

#include "http/client_address.h"
#include "server/server.h"

namespace tessaly {

// Sets `options`' clientOf and carriesManyClients from `proxies`: a trusted
// proxy's requests name their client by X-Forwarded-For (clientAddress),
// and its connections are not held to the per-address limit. Nothing is
// set when `proxies` is empty.
void trustProxies(const TrustedProxies& proxies, ServerOptions& options);

}  // namespace tessaly

#endif  // TESSALY_HTTP_PROXY_OPTIONS_H_
