// Reply defaults and body framing, written from the handler's thread.
#include "server/reply_writer.h"

#include <array>
#include <cstdio>

#include <boost/beast/http/status.hpp>

#include "adapters/mime_sniff.h"
#include "server/http_date.h"

namespace tessaly {
namespace {

bool bodyAllowed(int status) { return status / 100 != 1 && status != 204 && status != 304; }

// A line break inside a field would let a value forge further fields.
void appendFieldText(std::string& out, std::string_view text) {
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
}

// Reads the value as a comma-separated list: "keep-alive, Close" matches at its second token,
// after blanks are trimmed, while "closed" does not.
bool hasCloseToken(std::string_view value) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (headerNameEqual(token, "close")) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view reasonPhrase(int status) {
  namespace http = boost::beast::http;
  http::status known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return {};
  auto reason = http::obsolete_reason(known);
  return std::string_view(reason.data(), reason.size());
}

}  // namespace

ReplyWriter::ReplyWriter(SocketOutput& out, int version, bool headRequest, bool keepAlive,
                         const std::atomic<bool>* stopping)
    : out_(out),
      version_(version),
      headRequest_(headRequest),
      keepAlive_(keepAlive),
      stopping_(stopping) {}

void ReplyWriter::writeHeader(int status) {
  // An out-of-range status is ignored without fixing anything, so a later valid call still counts.
  if (statusFixed_ || status < 100 || status > 999) return;
  status_ = status;
  statusFixed_ = true;
}

bool ReplyWriter::write(std::string_view data) { return writeBody(data, nullptr); }

bool ReplyWriter::writeShared(const SharedBytes& data) {
  return data ? writeBody(*data, &data) : writeBody({}, nullptr);
}

bool ReplyWriter::writeBody(std::string_view data, const SharedBytes* keep) {
  if (sendError_) return false;
  statusFixed_ = true;
  // Body bytes for a status such as 204 are dropped yet reported as written, because false is kept
  // for a failed send.
  if (!bodyAllowed(status_) || data.empty()) return true;
  // With 4000 bytes held, 96 more still fit; 200 more send all 4200 at once. send() empties
  // buffer_, so small writes gather again afterwards.
  if (buffer_.size() + data.size() <= kBufferBytes) {
    buffer_.append(data);
    return true;
  }
  if (!started_) startReply(false, data);
  return send(data, keep, false);
}

Error ReplyWriter::finish() {
  if (sendError_) return sendError_;
  statusFixed_ = true;
  // Nothing sent so far means buffer_ holds the whole body, which is what lets startReply give a
  // Content-Length.
  if (!started_) startReply(true, {});
  send({}, nullptr, true);
  return sendError_;
}

void ReplyWriter::startReply(bool whole, std::string_view more) {
  started_ = true;
  bool allowed = bodyAllowed(status_);
  headers_.remove("Content-Length");
  headers_.remove("Transfer-Encoding");
  // Looked at before the field is removed below. A handler can only end the connection this way,
  // not keep it open.
  if (const std::string* c = headers_.get("Connection"); c != nullptr && hasCloseToken(*c)) {
    keepAlive_ = false;
  }
  headers_.remove("Connection");
  if (stopping_ != nullptr && stopping_->load()) keepAlive_ = false;
  if (allowed && !headers_.has("Content-Type")) {
    std::string sample = buffer_.substr(0, kSniffLength);
    // With 100 bytes buffered, up to 412 of the new data complete the sample; with 512 or more
    // buffered, none are added.
    sample.append(more.substr(0, kSniffLength - sample.size()));
    headers_.set("Content-Type", sniffContentType(sample));
  }
  if (!headers_.has("Date")) headers_.set("Date", httpDate(std::chrono::system_clock::now()));

  head_ = version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head_ += std::to_string(status_);
  head_ += ' ';
  head_ += reasonPhrase(status_);
  head_ += "\r\n";
  for (const auto& [name, value] : headers_.fields()) {
    appendFieldText(head_, name);
    head_ += ": ";
    appendFieldText(head_, value);
    head_ += "\r\n";
  }
  if (allowed) {
    if (whole) {
      head_ += "Content-Length: " + std::to_string(buffer_.size()) + "\r\n";
    } else if (headRequest_) {
      // The length is unknown and no body follows: nothing to frame.
    } else if (version_ >= 11) {
      chunked_ = true;
      head_ += "Transfer-Encoding: chunked\r\n";
    } else {
      keepAlive_ = false;  // the end of the body is the end of the connection
    }
  }
  if (!keepAlive_) {
    head_ += "Connection: close\r\n";
  } else if (version_ == 10) {
    // An HTTP/1.0 connection closes by default, so staying open has to be said; for HTTP/1.1 it
    // goes without saying.
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
}

bool ReplyWriter::send(std::string_view more, const SharedBytes* keep, bool last) {
  bool withBody = !headRequest_ && bodyAllowed(status_);
  std::size_t size = buffer_.size() + more.size();
  std::array<char, 24> sizeLine{};
  std::string_view chunkStart, chunkEnd;
  // An empty chunk would end the body, so a size line is written only for size > 0. Ten final
  // bytes go out as "a\r\n", the data and "\r\n0\r\n\r\n".
  if (chunked_ && size > 0) {
    int n = std::snprintf(sizeLine.data(), sizeLine.size(), "%zx\r\n", size);
    chunkStart = std::string_view(sizeLine.data(), static_cast<std::size_t>(n));
    chunkEnd = last ? "\r\n0\r\n\r\n" : "\r\n";
  } else if (chunked_ && last) {
    chunkEnd = "0\r\n\r\n";
  }
  // The order here is the order on the wire. For a HEAD request the chunk pieces are empty too, as
  // startReply does not set chunked_ for one.
  std::array<OutPiece, 5> parts{OutPiece{head_}, OutPiece{chunkStart}, OutPiece{}, OutPiece{},
                                OutPiece{chunkEnd}};
  if (withBody) {
    parts[2] = OutPiece{buffer_};
    parts[3] = OutPiece{more, keep};
  }
  Error err = out_.send(parts);
  // Cleared even after an error and reused by later writes, so the views of head_ and buffer_
  // given to out_ hold only for that call.
  head_.clear();
  buffer_.clear();
  if (err) {
    // The error sticks: later writes return false at once and finish() reports it.
    sendError_ = err;
    keepAlive_ = false;
    return false;
  }
  return true;
}

}  // namespace tessaly
