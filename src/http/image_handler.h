// The image endpoint: a public name in, the picture re-encoded as JPEG out.
#ifndef TESSALY_HTTP_IMAGE_HANDLER_H_
#define TESSALY_HTTP_IMAGE_HANDLER_H_

#include <string>
#include <string_view>

#include "http/handler.h"

namespace tessaly {

// GET /image/{imageName}. Any failure (unknown name, database error, file
// missing or unreadable, content the decoder rejects, unsupported extension,
// picture too large) answers 404 "image NAME does not exist in server"; the
// cause goes to the process log, never to the client.
void GetImage(ResponseWriter& w, Request& r);

// The text after the last "." of `real`, or all of it when it has none.
std::string_view imageExtension(std::string_view real);

}  // namespace tessaly

#endif  // TESSALY_HTTP_IMAGE_HANDLER_H_
