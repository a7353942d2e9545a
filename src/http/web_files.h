// The widget's script and style sheet, built into the binary, and their route.
#ifndef TESSALY_HTTP_WEB_FILES_H_
#define TESSALY_HTTP_WEB_FILES_H_

#include <string_view>
#include <vector>

#include "server/handler.h"

namespace tessaly {

struct WebFile {
  std::string_view path;         // "/widget.js"
  std::string_view contentType;  // "text/javascript; charset=utf-8"
  std::string_view body;
  std::string_view etag;  // a quoted digest of the body
};

// Every file of web/ the service can serve, as it was when the binary was built.
const std::vector<WebFile>& webFiles();

// Answers GET of `file`: its body with its content type, its ETag, a
// week's public Cache-Control and "Access-Control-Allow-Origin: *" in place
// of any origin the CORS filter echoed, so that the reply is the same for
// every caller; 304 with no body when If-None-Match names that ETag (or is
// "*").
void GetWebFile(const WebFile& file, ResponseWriter& w, Request& r);

}  // namespace tessaly

#endif  // TESSALY_HTTP_WEB_FILES_H_
