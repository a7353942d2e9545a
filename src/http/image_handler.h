// The image endpoint: a public name in, the picture re-encoded as JPEG out.
#ifndef TESSALY_HTTP_IMAGE_HANDLER_H_
#define TESSALY_HTTP_IMAGE_HANDLER_H_

#include "http/endpoints.h"
#include "server/handler.h"

namespace tessaly {

// GET /image/{imageName}: the picture from e.pictures, encoded into memory,
// then written as the reply's body. Any failure (unknown name, database
// error, file missing or unreadable, content the decoder rejects,
// unsupported extension, picture too large) answers 404 "image NAME does
// not exist in server"; the cause goes to the process log, never to the
// client.
void GetImage(const Endpoints& e, ResponseWriter& w, Request& r);

}  // namespace tessaly

#endif  // TESSALY_HTTP_IMAGE_HANDLER_H_
