// The parser that reads one request off a connection, with the server's framing limits.
#ifndef TESSALY_HTTP_REQUEST_PARSER_H_
#define TESSALY_HTTP_REQUEST_PARSER_H_

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/server.h"

namespace tessaly {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Applies `limits` to a freshly made parser: the request line and the header
// block may each take up to maxHeaderBytes (past it: header_limit), and the
// body up to maxBodyBytes in every framing (past it: body_limit).
void limitRequestParser(RequestParser& parser, const ServerLimits& limits);

}  // namespace tessaly

#endif  // TESSALY_HTTP_REQUEST_PARSER_H_
