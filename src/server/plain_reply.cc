// Text replies with an explicit status.
#include "server/plain_reply.h"

namespace tessaly {

void plainReply(ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(body);
}

}  // namespace tessaly
