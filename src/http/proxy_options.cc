// Trusted proxies as the server's client-naming hooks; each hook keeps its own copy of the list.
#include "http/proxy_options.h"

#include <optional>
#include <string>

namespace tessaly {

void trustProxies(const TrustedProxies& proxies, ServerOptions& options) {
  if (proxies.empty()) return;
  options.clientOf = [proxies](std::string_view peer, const Headers& headers) {
    return clientAddress(proxies, peer, headers);
  };
  options.carriesManyClients = [proxies](std::string_view peer) {
    std::optional<IpAddress> a = IpAddress::parse(peer);
    return a && proxies.trusts(*a);
  };
}

}  // namespace tessaly
