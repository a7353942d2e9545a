// The HTTP server over real sockets: reply defaults, framing, connections, limits, listener.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/shared_bytes.h"
#include "http/proxy_options.h"
#include "server/listener.h"
#include "server/server.h"
#include "support/capture.h"
#include "support/http_client.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using testing::allowDescriptors;

// The time limits are long enough to stay out of the way of tests that are not about them, and the
// size limits small enough for short requests to pass: a 1025-byte head or a 5000-byte body is
// already too much. Tests about one limit take this set and change that field.
ServerLimits testLimits() {
  ServerLimits limits;
  limits.headerTimeout = 5s;
  limits.idleTimeout = 5s;
  limits.ioTimeout = 5s;
  limits.maxHeaderBytes = 1024;
  limits.maxBodyBytes = 4096;
  limits.workerThreads = 4;
  return limits;
}

// A server on a system-picked port, serving on a thread of its own until destroyed.
class RunningServer {
 public:
  explicit RunningServer(Handler handler, ServerLimits limits = testLimits(),
                         Server::Options options = {})
      : server_(std::move(handler), limits, std::move(options)) {
    // EXPECT and not ASSERT, since the fatal form returns from the function and cannot be used in
    // a constructor. The port is known once listen has returned, so port() can be called as soon
    // as the object exists.
    Error err = server_.listen(":");
    EXPECT_FALSE(err) << err.text();
    // Started here and not in the initializer list: the thread writes result_, which is declared
    // after thread_ and would not exist yet at that point.
    thread_ = std::thread([this] { result_ = server_.serve(); });
  }
  // The order matters: serve() returns because of the stop, and only then can the join end.
  // Without the join, destroying a running std::thread would terminate the process.
  ~RunningServer() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  Server server_;
  std::thread thread_;
  Error result_;
};

Handler writes(std::string body) {
  return [body](ResponseWriter& w, Request&) { w.write(body); };
}

// The letters repeat every 26 bytes, which does not divide the usual piece sizes: 4096 leaves a
// remainder of 14. A 4096-byte piece that is lost or changes places with its neighbour therefore
// shifts the letters and shows in a comparison, which a body of one repeated letter would not
// reveal.
std::string pattern(std::size_t n) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kAbsent = nullptr;

struct ReplyCase {
  const char* name;
  Handler handler;
  std::string request;
  int status;
  // The reply may carry further headers without failing the case. To rule one out it has to be
  // listed with kAbsent.
  std::vector<std::pair<const char*, const char*>> headers;  // kAbsent: must not be there
  std::string body;
  bool closes;  // the server ends the connection after this reply
};

TEST(HttpServerTest, AppliesReplyDefaultsAndFramesTheBody) {
  // 102,400 bytes, which the streamed handler below writes in 25 pieces of 4096. The handler
  // refers to this string, so it has to outlive the server of each case.
  const std::string big = pattern(100 * 1024);
  // The length is given because the bytes contain NULs, at which a C string would end: six bytes
  // of marker and length, four of JFIF and one NUL make 11, the Content-Length the case expects.
  const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);
  Handler streamed = [&big](ResponseWriter& w, Request&) {
    for (std::size_t off = 0; off < big.size(); off += 4096) w.write(big.substr(off, 4096));
  };
  const ReplyCase cases[] = {
      {"text body",
       writes("hello\n"),
       kGet,
       200,
       {{"Content-Type", kText}, {"Content-Length", "6"}, {"Transfer-Encoding", kAbsent}},
       "hello\n",
       false},
      {"jpeg bytes",
       writes(jpeg),
       kGet,
       200,
       {{"Content-Type", "image/jpeg"}, {"Content-Length", "11"}},
       jpeg,
       false},
      {"nothing written",
       [](ResponseWriter&, Request&) {},
       kGet,
       200,
       {{"Content-Type", kText}, {"Content-Length", "0"}},
       "",
       false},
      {"exactly the buffer",
       writes(pattern(4096)),
       kGet,
       200,
       {{"Content-Length", "4096"}, {"Transfer-Encoding", kAbsent}},
       pattern(4096),
       false},
      {"one byte past the buffer",
       writes(pattern(4097)),
       kGet,
       200,
       {{"Content-Length", kAbsent}, {"Transfer-Encoding", "chunked"}, {"Content-Type", kText}},
       pattern(4097),
       false},
      {"streamed in pieces",
       streamed,
       kGet,
       200,
       {{"Content-Length", kAbsent}, {"Transfer-Encoding", "chunked"}},
       big,
       false},
      {"streamed to HTTP/1.0",
       streamed,
       "GET / HTTP/1.0\r\n\r\n",
       200,
       {{"Content-Length", kAbsent}, {"Transfer-Encoding", kAbsent}, {"Connection", "close"}},
       big,
       true},
      {"HTTP/1.0 keep-alive",
       writes("hi\n"),
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       200,
       {{"Content-Length", "3"}, {"Connection", "keep-alive"}},
       "hi\n",
       false},
      {"HEAD",
       writes("hello\n"),
       "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n",
       200,
       {{"Content-Length", "6"}, {"Content-Type", kText}},
       "",
       false},
      {"HEAD of a long body",
       streamed,
       "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n",
       200,
       {{"Content-Length", kAbsent}, {"Transfer-Encoding", kAbsent}},
       "",
       false},
      {"handler's headers kept",
       [](ResponseWriter& w, Request&) {
         w.header().set("Content-Type", "application/json");
         w.header().set("X-Extra", "1");
         w.write("{}\n");
       },
       kGet,
       200,
       {{"Content-Type", "application/json"}, {"X-Extra", "1"}},
       "{}\n",
       false},
      {"framing stays the server's",
       [](ResponseWriter& w, Request&) {
         // The server counts the body itself: two bytes were written, so 2 is sent and not 999.
         // Had 999 gone out, the client would wait for 997 more bytes.
         w.header().set("Content-Length", "999");
         w.write("ab");
       },
       kGet,
       200,
       {{"Content-Length", "2"}},
       "ab",
       false},
      {"status set",
       [](ResponseWriter& w, Request&) {
         // The first status set is the one that counts. The second call changes nothing, so the
         // reply is 404 and not 500.
         w.writeHeader(404);
         w.writeHeader(500);
         w.write("gone\n");
       },
       kGet,
       404,
       {{"Content-Type", kText}},
       "gone\n",
       false},
      {"status after the body",
       [](ResponseWriter& w, Request&) {
         // Writing body bytes settles the status as 200, so a status set afterwards comes too
         // late.
         w.write("x");
         w.writeHeader(500);
       },
       kGet,
       200,
       {},
       "x",
       false},
      {"no content",
       [](ResponseWriter& w, Request&) {
         // A 204 reply has no body by definition. What the handler writes is dropped, and neither
         // a length nor a type is sent; stray body bytes would be taken for the start of the next
         // reply on this connection.
         w.writeHeader(204);
         w.write("dropped");
       },
       kGet,
       204,
       {{"Content-Length", kAbsent}, {"Content-Type", kAbsent}},
       "",
       false},
      {"handler asks to close",
       [](ResponseWriter& w, Request&) {
         // A handler can end the connection through this header. The reply keeps its exact length,
         // and the server closes after it although the client asked for nothing of the kind.
         w.header().set("Connection", "close");
         w.write("bye\n");
       },
       kGet,
       200,
       {{"Connection", "close"}, {"Content-Length", "4"}},
       "bye\n",
       true},
      {"client asks to close",
       writes("bye\n"),
       "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       200,
       {{"Connection", "close"}},
       "bye\n",
       true},
      {"HTTP/1.0 closes by default",
       writes("bye\n"),
       "GET / HTTP/1.0\r\n\r\n",
       200,
       {{"Content-Length", "4"}, {"Connection", "close"}},
       "bye\n",
       true},
  };
  auto check = [](const ReplyCase& c) {
    RunningServer server(c.handler);
    HttpConnection conn(server.port());
    // The client has to be told, because a HEAD reply may declare a Content-Length of 6 and still
    // carry no body. Reading by the length alone would wait for bytes that never come.
    bool head = c.request.starts_with("HEAD ");
    // A connection left open must be reusable: the framing was exact.
    for (int round = 0; round < (c.closes ? 1 : 2); ++round) {
      SCOPED_TRACE(round == 0 ? "first request" : "same request again");
      ASSERT_TRUE(conn.send(c.request));
      HttpReply reply = conn.readReply(head);
      ASSERT_EQ(reply.status, c.status) << reply.raw;
      // The value is a pointer, so the comparison with kAbsent tests for null and not for an empty
      // text.
      for (const auto& [name, value] : c.headers) {
        const std::string* got = reply.header(name);
        if (value == kAbsent) {
          EXPECT_EQ(got, nullptr) << name << " in\n" << reply.raw;
        } else {
          ASSERT_NE(got, nullptr) << name << " missing in\n" << reply.raw;
          EXPECT_EQ(*got, value) << name;
        }
      }
      const std::string* date = reply.header("Date");
      ASSERT_NE(date, nullptr);
      // The IMF-fixdate form has a fixed width: "Sun, 06 Nov 1994 08:49:37 GMT" is 29 characters.
      // The time itself is not compared, as it is the moment of the reply.
      EXPECT_TRUE(date->size() == 29 && date->ends_with(" GMT")) << *date;
      // A plain boolean check, so that a mismatch reports a size and does not print 100 KB of body
      // twice.
      EXPECT_TRUE(reply.body == c.body) << "body of " << reply.body.size() << " bytes";
    }
    if (c.closes) {
      EXPECT_TRUE(conn.closedByPeer());
    }
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// The handler gets the request unprocessed: the method keeps its case, the target keeps its
// escapes and its absolute form, and repeated fields stay separate and in order. Only the chunked
// framing is taken off, so "3 abc, 2 de" arrives as the body abcde.
TEST(HttpServerTest, HandsTheRequestOverAsReceived) {
  struct Case {
    const char* name;
    std::string request;
    std::string method, target;
    // Major times ten plus minor: 11 for HTTP/1.1 and 10 for HTTP/1.0.
    int version;
    std::vector<Headers::Field> headers;
    std::string body;
  };
  const Case cases[] = {
      {"lower-case method, names as sent, repeated fields in order",
       "get /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nX-Mixed-Case: one\r\nx-mixed-case: two\r\n"
       "Content-Length: 3\r\n\r\nabc",
       "get",
       "/a%20b?x=1",
       11,
       {{"Host", "h"}, {"X-Mixed-Case", "one"}, {"x-mixed-case", "two"}, {"Content-Length", "3"}},
       "abc"},
      {"chunked body",
       "POST /answer HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "POST",
       "/answer",
       11,
       {{"Host", "h"}, {"Transfer-Encoding", "chunked"}},
       "abcde"},
      {"HTTP/1.0 body by its length",
       "POST /answer HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcde",
       "POST",
       "/answer",
       10,
       {{"Content-Length", "5"}},
       "abcde"},
      {"absolute-form target, unknown method",
       "PURGE http://h/x?y HTTP/1.1\r\nHost: h\r\n\r\n",
       "PURGE",
       "http://h/x?y",
       11,
       {{"Host", "h"}},
       ""},
  };
  auto check = [](const Case& c) {
    // Declared before the server, so it outlives the threads that write to it. The handler copies
    // the request before it writes its reply, so the copy is complete once the client has that
    // reply.
    Request seen;
    RunningServer server([&seen](ResponseWriter& w, Request& r) {
      seen = r;
      w.write("ok\n");
    });
    HttpReply reply = httpExchange(server.port(), c.request);
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.version, c.version);
    EXPECT_EQ(seen.headers.fields(), c.headers);
    EXPECT_EQ(seen.body, c.body);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// Both requests go out in a single write, so the second is already at the server while the first
// is being answered. It has to be kept for the next turn and must neither be lost nor answered
// first.
TEST(ConcurrentHttpServer, ServesPipelinedRequestsInOrder) {
  RunningServer server([](ResponseWriter& w, Request& r) { w.write(r.target); });
  HttpConnection conn(server.port());
  ASSERT_TRUE(
      conn.send("GET /one HTTP/1.1\r\nHost: t\r\n\r\nGET /two HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(conn.readReply().body, "/one");
  EXPECT_EQ(conn.readReply().body, "/two");
}

// Once clients that think between their requests have taught the workers
// not to wait for the next one, requests that come back to back, in one
// write, or in pieces are still each answered once, in order. The thinking
// is the clients' habit under test: each pause outlasts a worker's wait.
TEST(ConcurrentHttpServer, ServesEveryRequestOnceWorkersHaveLearntNotToWait) {
  RunningServer server([](ResponseWriter& w, Request& r) { w.write(r.target + r.body); });
  // Each request carries its number as the target and the handler echoes it, so a reply that is
  // missing, doubled or out of order shows as the wrong number.
  auto request = [](int i) { return "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n"; };
  {
    HttpConnection thinking(server.port());
    // Forty pauses in a row, each of 3 ms. This connection is closed again at the end of the
    // block, so what follows meets only what the workers have learnt from it.
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(thinking.send(request(i)));
      ASSERT_EQ(thinking.readReply().body, "/" + std::to_string(i));
      std::this_thread::sleep_for(3ms);
    }
  }
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent in turn, a pause between each two
    std::vector<std::string> bodies;
  };
  // Announces four body bytes and ends with the blank line; "body" follows as a piece of its own.
  // The handler echoes target and body joined, hence "/pbody".
  const std::string post = "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\n";
  const Case cases[] = {
      {"three in one write", {request(1) + request(2) + request(3)}, {"/1", "/2", "/3"}},
      {"a head in two pieces", {"GET /split HT", "TP/1.1\r\nHost: t\r\n\r\n"}, {"/split"}},
      {"a body after its head", {post, "body"}, {"/pbody"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // The pause makes it likely that the server reads the pieces apart, so it has to keep an
      // unfinished head or body until the rest arrives. There is none before the first piece.
      if (i > 0) std::this_thread::sleep_for(3ms);
      ASSERT_TRUE(conn.send(c.pieces[i]));
    }
    for (const std::string& body : c.bodies) EXPECT_EQ(conn.readReply().body, body);
  }
  SCOPED_TRACE("back to back on one connection");
  HttpConnection eager(server.port());
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(eager.send(request(i)));
    ASSERT_EQ(eager.readReply().body, "/" + std::to_string(i));
  }
}

// A POST header with `fields` added, ready for a body.
std::string post(const std::string& fields) {
  // `fields` must end each of its lines in CRLF itself; the CRLF added here is the blank line that
  // ends the head. With no fields the result is still a complete head.
  return "POST / HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n";
}

// Twenty one-byte chunks with a 60-byte extension each, then the last chunk.
std::string manyExtensions() {
  std::string body;
  // Each chunk line has 60 characters, so twenty of them come to 1200, past the 1024 that
  // testLimits allows, although no single line is near it. The data is just 20 bytes, so the body
  // limit plays no part.
  for (int i = 0; i < 20; ++i) body += "1;e=" + std::string(56, 'x') + "\r\nc\r\n";
  return body + "0\r\n\r\n";
}

// Several cases have a whole second request behind the faulty one. If the server misjudged where
// the first ends, it would run that request as well, so the handler's run count must stay at zero
// and the connection must end after the error reply.
TEST(HttpServerTest, RefusesBadRequestsAndCloses) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string bigHeader =
      "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n";
  // Sizes next to the limits: the two chunks of 0x800 bytes make 4096, exactly the body limit, and
  // the one-byte chunk after them is what passes it. Two blank lines in front are four bytes, so
  // with 1021 more the head comes to 1025 against a limit of 1024.
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400, "400 Bad Request\n"},
      {"bad length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400,
       "400 Bad Request\n"},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400, "400 Bad Request\n"},
      {"header over the limit", bigHeader, 431, "431 Request Header Fields Too Large\n"},
      {"declared body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), 413,
       "request body too large\n"},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "800\r\n" +
           std::string(0x800, 'c') + "\r\n800\r\n" + std::string(0x800, 'c') +
           "\r\n1\r\nc\r\n0\r\n\r\n",
       413, "request body too large\n"},
      {"unsupported version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505,
       "505 HTTP Version Not Supported\n"},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505, "505 HTTP Version Not Supported\n"},
      {"malformed version", "GET / HTTP/1.x\r\nHost: t\r\n\r\n", 400, "400 Bad Request\n"},
      {"request line ending in a bare LF", "GET / HTTP/1.1\nHost: t\r\n\r\n", 400,
       "400 Bad Request\n"},
      {"request line ending in a bare CR", "GET / HTTP/1.1\rHost: t\r\n\r\n", 400,
       "400 Bad Request\n"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request\n"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request\n"},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "400 Bad Request\n"},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "400 Bad Request\n"},
      {"Host with a bad port", "GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400, "400 Bad Request\n"},
      {"Host with an open bracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400,
       "400 Bad Request\n"},
      {"HTTP/1.0 with two Host fields", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request\n"},
      // HTTP/1.0 has no transfer codings: one named there makes the framing faulty.
      {"HTTP/1.0 with a chunked body",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + kGet, 400,
       "400 Bad Request\n"},
      // Transfer codings: only chunked alone, and every other coding is 501.
      {"last coding gzip", post("Transfer-Encoding: gzip\r\n") + "GET / HTTP/1.1\r\n\r\n", 501,
       "501 Not Implemented\n"},
      {"last coding identity", post("Transfer-Encoding: identity\r\n") + "abc", 501,
       "501 Not Implemented\n"},
      {"coding xchunked", post("Transfer-Encoding: xchunked\r\n") + "3\r\nabc\r\n0\r\n\r\n", 501,
       "501 Not Implemented\n"},
      {"chunked, then identity", post("Transfer-Encoding: chunked, identity\r\n") + "abc", 501,
       "501 Not Implemented\n"},
      {"gzip, then chunked",
       post("Transfer-Encoding: gzip, chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n" + kGet, 501,
       "501 Not Implemented\n"},
      {"gzip and chunked in two fields",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n" +
           kGet,
       501, "501 Not Implemented\n"},
      {"two codings without a comma",
       post("Transfer-Encoding: chunked identity\r\n") + "0\r\n\r\n" + kGet, 400,
       "400 Bad Request\n"},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n") + "0\r\n\r\n" + kGet, 400,
       "400 Bad Request\n"},
      // Folded header lines.
      {"chunked folded onto a second line",
       post("Transfer-Encoding: chunked\r\n identity\r\n") + "0\r\n\r\n" + kGet, 400,
       "400 Bad Request\n"},
      {"Transfer-Encoding folded with a tab",
       post("Transfer-Encoding:\r\n\tchunked\r\n") + "0\r\n\r\n" + kGet, 400, "400 Bad Request\n"},
      {"a fold in another field", post("X-A: one\r\n two\r\n") + kGet, 400, "400 Bad Request\n"},
      {"header one byte over the limit", sizedGet(1025), 431,
       "431 Request Header Fields Too Large\n"},
      {"blank lines and header over the limit", "\r\n\r\n" + sizedGet(1021), 431,
       "431 Request Header Fields Too Large\n"},
      {"a long chunk extension",
       post("Transfer-Encoding: chunked\r\n") + "3;x=" + std::string(2000, 'e') +
           "\r\nabc\r\n0\r\n\r\n",
       431, "431 Request Header Fields Too Large\n"},
      {"chunk extensions adding up past the limit",
       post("Transfer-Encoding: chunked\r\n") + manyExtensions(), 431,
       "431 Request Header Fields Too Large\n"},
      {"a long trailer field",
       post("Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\nX-T: " + std::string(2000, 't') +
           "\r\n\r\n",
       431, "431 Request Header Fields Too Large\n"},
      {"a trailer that never ends",
       post("Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\nX-T: " + std::string(3000, 't'),
       431, "431 Request Header Fields Too Large\n"},
  };
  auto check = [](const Case& c) {
    // Atomic because the handler runs on a thread of the server while the test reads the count on
    // its own. Declared before the server, so it outlives it.
    std::atomic<int> runs{0};
    RunningServer server([&runs](ResponseWriter& w, Request&) {
      ++runs;
      w.write("ran\n");
    });
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.request));
    HttpReply reply = conn.readReply();
    ASSERT_EQ(reply.status, c.status) << reply.raw;
    EXPECT_EQ(reply.body, c.body);
    ASSERT_NE(reply.header("Content-Type"), nullptr);
    EXPECT_EQ(*reply.header("Content-Type"), kText);
    ASSERT_NE(reply.header("Connection"), nullptr);
    EXPECT_EQ(*reply.header("Connection"), "close");
    // The end of the connection is awaited before the count is read, so leftover bytes that were
    // wrongly taken for a request have had their chance to run the handler.
    EXPECT_TRUE(conn.closedByPeer());
    EXPECT_EQ(runs, 0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// At the service's own limit the head takes many of the server's reads, and
// the parser alone would judge only the part of it a read leaves over.
TEST(HttpServerTest, CountsTheWholeHeadAgainstItsLimit) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  ServerLimits limits = testLimits();
  // 65,536 bytes. The cases pass it by 4,053 bytes and by a single one, with fields of two sizes
  // so that the ends of the fields fall at different places, and one meets it exactly and must be
  // served.
  limits.maxHeaderBytes = 64 * 1024;
  const Case cases[] = {
      {"1 KB fields, 69,589 bytes in all", sizedGet(69589, 1000), 431},
      {"1 KB fields, one byte over the limit", sizedGet(64 * 1024 + 1, 1000), 431},
      {"100-byte fields, one byte over the limit", sizedGet(64 * 1024 + 1, 100), 431},
      {"1 KB fields, exactly at the limit", sizedGet(64 * 1024, 1000), 200},
  };
  std::atomic<int> runs{0};
  RunningServer server(
      [&runs](ResponseWriter& w, Request&) {
        ++runs;
        w.write("ran\n");
      },
      limits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves the whole table, so the count starts again for each case. The last case
    // does run the handler.
    runs = 0;
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.request));
    HttpReply reply = conn.readReply();
    EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 200);
    // The connection is expected to end only after a refusal. After the 200 it stays open, and
    // waiting for its end would fail.
    if (c.status == 431) {
      EXPECT_TRUE(conn.closedByPeer());
      EXPECT_EQ(runs, 0);
    }
  }
}

TEST(HttpServerTest, AcceptsWhatTheProtocolAllows) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;  // the target and the request body, as the handler echoes them
  };
  const Case cases[] = {
      {"blank lines before the request line", "\r\n\r\nGET /x HTTP/1.1\r\nHost: t\r\n\r\n", "/x "},
      {"header exactly at the limit", sizedGet(1024), "/ "},
      {"HTTP/1.0 without Host", "GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "/old "},
      {"Host with a port", "GET / HTTP/1.1\r\nHost: a.example:8080\r\n\r\n", "/ "},
      {"Host as an IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "/ "},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "/ "},
      {"short chunk extension and trailer",
       post("Transfer-Encoding: chunked\r\n") + "3;a=b\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", "/ abc"},
      {"chunked in capitals after an empty list element",
       post("Transfer-Encoding: , Chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n", "/ abc"},
  };
  // A blank stands between target and body, so a request without a body gives a trailing blank, as
  // in "/x ". An unread trailer or a wrongly decoded chunk would show up in the second part.
  RunningServer server([](ResponseWriter& w, Request& r) { w.write(r.target + " " + r.body); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    // Twice on one connection: nothing was left over or taken from the next request.
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(conn.send(c.request));
      HttpReply reply = conn.readReply();
      EXPECT_EQ(reply.status, 200) << reply.raw;
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

// With Expect: 100-continue the client holds its body back until it is told to go on. If the
// server waited for the body without sending the interim reply, both sides would wait for each
// other.
TEST(HttpServerTest, AnswersExpectContinueBeforeTheBody) {
  RunningServer server(
      [](ResponseWriter& w, Request& r) { w.write(std::to_string(r.body.size())); });
  {
    SCOPED_TRACE("body within the limit");
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send(
        "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3000\r\n\r\n"));
    HttpReply interim = conn.readReply();
    // Compared byte for byte: the interim reply is a status line and a blank line without other
    // headers. The body is sent only after it has been read.
    EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(conn.send(std::string(3000, 'x')));
    HttpReply reply = conn.readReply();
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, "3000");
  }
  {
    SCOPED_TRACE("body over the limit is refused without a 100");
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send(
        "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 9000\r\n\r\n"));
    // The declared 9000 bytes are over the limit of 4096, so the length alone decides and no body
    // is sent here. The first reply read is the final one; an interim reply in front of it would
    // show as status 100.
    HttpReply reply = conn.readReply();
    EXPECT_EQ(reply.status, 413) << reply.raw;
  }
}

TEST(ConcurrentHttpServer, ClosesSilentConnectionsAfterTheirTimeLimit) {
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"after a complete request", kGet},
      {"header never finished", "GET / HTTP/1.1\r\nHost: t\r\n"},
      {"body never finished", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"},
  };
  ServerLimits limits = testLimits();
  // The cases stop at different stages: before a request, between requests, inside a head and
  // inside a body. All three limits are short, so the test does not depend on which of them covers
  // which stage.
  limits.idleTimeout = limits.headerTimeout = limits.ioTimeout = 200ms;
  RunningServer server(writes("ok\n"), limits);
  auto check = [&server](const Case& c) {
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.sent));
    // The reply has to be read first. closedByPeer expects the end of the stream and not the bytes
    // of a reply.
    if (c.sent == kGet) {
      EXPECT_EQ(conn.readReply().status, 200);
    }
    EXPECT_TRUE(conn.closedByPeer(10s));  // and with no reply: no byte came first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(HttpServerTest, GivesUpOnAClientThatStopsReading) {
  ServerLimits limits = testLimits();
  limits.ioTimeout = 200ms;
  // Set once by the handler and declared before the server, so it is still there if the handler
  // finishes while the server is being stopped.
  std::promise<bool> refused;
  RunningServer server(
      [&refused](ResponseWriter& w, Request&) {
        const std::string piece(1 << 20, 'z');
        bool accepted = true;
        // Up to 512 pieces of 1 MiB, stopping at the first one refused. At some point the client's
        // unread bytes fill what the server and the sockets will hold, and write must return false
        // after the time limit instead of blocking for good.
        for (int i = 0; i < 512 && accepted; ++i) accepted = w.write(piece);
        refused.set_value(!accepted);
      },
      limits);
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.send(kGet));
  auto result = refused.get_future();
  // Waits with a bound before get(), which would hang the test if the handler never came back.
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// The first handler cannot finish until the second one has run. If connections were served one
// after another, the first would wait out its 20 s and answer "stuck".
TEST(ConcurrentHttpServer, ServesConnectionsConcurrently) {
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  RunningServer server([&](ResponseWriter& w, Request& r) {
    if (r.target == "/wait") {
      w.write(release.wait_for(20s) == std::future_status::ready ? "released" : "stuck");
    } else {
      released.set_value();
      w.write("done");
    }
  });
  HttpConnection waiting(server.port());
  ASSERT_TRUE(waiting.send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(httpExchange(server.port(), "GET /release HTTP/1.1\r\nHost: t\r\n\r\n").body, "done");
  // Longer than the handler's own wait of 20 s, so a failure shows as the body "stuck" and not as
  // a missing reply.
  EXPECT_EQ(waiting.readReply(false, 30s).body, "released");
}

TEST(ConcurrentHttpServer, SurvivesAThrowingHandler) {
  testing::LogCapture log;
  RunningServer server([](ResponseWriter& w, Request& r) {
    if (r.target == "/throw") throw std::runtime_error("boom");
    w.write("fine\n");
  });
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(conn.closedByPeer());
  // A new connection, since the one whose handler threw was closed without a reply. It shows that
  // the worker thread outlived the exception.
  EXPECT_EQ(httpExchange(server.port(), kGet).body, "fine\n");
  std::string text = log.text();
  EXPECT_NE(text.find("http: panic serving 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find(": boom\n"), std::string::npos) << text;
}

// Makes handlers wait on the test: each one entering counts, and all leave once released.
class Gate {
 public:
  void pass() {
    MutexLock lock(mu_);
    // Counts entries and is never lowered, so waitInside(2) means that two have entered so far.
    // Once open, the gate stays open, and later handlers pass without waiting.
    ++inside_;
    changed_.notify_all();
    const auto until = std::chrono::steady_clock::now() + 20s;
    // The condition is checked again after every wake-up, because a condition variable may wake
    // without cause and each new entry also notifies. The time limit lets a handler leave even
    // when a failed test never opens the gate.
    while (!open_ && lock.waitUntil(changed_, until)) {
    }
  }
  bool waitInside(int n) {
    MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (inside_ < n && lock.waitUntil(changed_, until)) {
    }
    // Judged by the count and not by how the wait ended, so an entry right at the deadline still
    // counts.
    return inside_ >= n;
  }
  void open() {
    MutexLock lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  Mutex mu_;
  std::condition_variable changed_;
  int inside_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
};

TEST(ConcurrentHttpServer, HoldsNoMoreThanMaxConnections) {
  ServerLimits limits = testLimits();
  limits.maxConnections = 1;
  Gate gate;
  RunningServer server(
      [&gate](ResponseWriter& w, Request& r) {
        if (r.target == "/wait") gate.pass();
        w.write("ok\n");
      },
      limits);
  HttpConnection first(server.port());
  ASSERT_TRUE(first.send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate.waitInside(1));
  HttpConnection second(server.port());  // completes in the kernel's backlog
  ASSERT_TRUE(second.send(kGet));
  // Status 0 stands for no whole reply in the time given. The connection exists for the kernel,
  // but the server has its single slot taken by a handler at work, and a busy connection must not
  // be closed to make room.
  EXPECT_EQ(second.readReply(false, 300ms).status, 0);
  gate.open();
  EXPECT_EQ(first.readReply().status, 200);
  // The first one, idle now, makes room for the waiting client.
  EXPECT_EQ(second.readReply().status, 200);
  EXPECT_TRUE(first.closedByPeer());
}

// Two connections that each had a reply and wait idle now, the first
// longer. A worker gives a connection it has just answered a millisecond to
// send its next request before the connection counts as idle; the pauses
// put the two in a known order.
std::pair<std::unique_ptr<HttpConnection>, std::unique_ptr<HttpConnection>> idleInOrder(
    std::uint16_t port) {
  // Made one after the other, and the reply read before the pause, so the first has been idle
  // about 50 ms longer than the second.
  std::unique_ptr<HttpConnection> pair[2];
  for (auto& c : pair) {
    c = std::make_unique<HttpConnection>(port);
    EXPECT_TRUE(c->send(kGet));
    EXPECT_EQ(c->readReply().status, 200);
    std::this_thread::sleep_for(50ms);
  }
  return {std::move(pair[0]), std::move(pair[1])};
}

TEST(ConcurrentHttpServer, ClosesTheLongestIdleConnectionForAWaitingClient) {
  ServerLimits limits = testLimits();
  // Both slots are taken by idle connections when the third client comes, so one has to go. The
  // test then checks both sides of the choice: the longest idle one is closed, the other still
  // gets an answer.
  limits.maxConnections = 2;
  RunningServer server(writes("ok\n"), limits);
  auto [longestOne, shorterOne] = idleInOrder(server.port());
  HttpConnection& longest = *longestOne;
  HttpConnection& shorter = *shorterOne;
  HttpConnection waiting(server.port());
  ASSERT_TRUE(waiting.send(kGet));
  EXPECT_EQ(waiting.readReply(false, 1s).status, 200);
  EXPECT_TRUE(longest.closedByPeer());
  EXPECT_TRUE(shorter.send(kGet));
  EXPECT_EQ(shorter.readReply().status, 200);
}

// The highest descriptor the process has open.
int highestOpenFd() {
  // Starts at the three standard streams. The entries "." and ".." read as 0 and change nothing.
  // The descriptor that reads the folder is itself listed, so the result may be that one, which is
  // closed again before returning.
  int highest = 2;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) highest = std::max(highest, std::atoi(e->d_name));
  ::closedir(dir);
  return highest;
}

// While alive, the process may open exactly one more descriptor: the soft
// limit sits just above the highest open one and /dev/null fills the rest.
// The destructor gives everything back.
class OneDescriptorLeft {
 public:
  OneDescriptorLeft() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit tight = saved_;
    // The limit is one more than the highest number allowed. With 10 as the highest open
    // descriptor it becomes 12, so 11 can still be opened; that leaves at least one number free,
    // whatever gaps there are further down.
    tight.rlim_cur = static_cast<rlim_t>(highestOpenFd() + 2);
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return;
    // Opens until the system refuses, which also fills the gaps below the limit. Giving the last
    // one back afterwards leaves a single free number.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    // Nothing could be opened, so there is nothing to give back. armed_ stays false and the test
    // stops at its assertion.
    if (fillers_.empty()) return;
    ::close(fillers_.back());
    fillers_.pop_back();
    armed_ = true;
  }
  ~OneDescriptorLeft() { release(); }
  OneDescriptorLeft(const OneDescriptorLeft&) = delete;
  OneDescriptorLeft& operator=(const OneDescriptorLeft&) = delete;

  // Whether the limit and the fillers are in place.
  bool armed() const { return armed_; }
  // May be called by the test and again by the destructor: the list is empty the second time, so
  // no descriptor is closed twice, and setting the saved limit again changes nothing.
  void release() {
    // Still zero when getrlimit did not fill it in; there is no limit to put back then.
    if (saved_.rlim_cur != 0) ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool armed_ = false;
};

TEST(HttpServerTest, RetriesAcceptWhenDescriptorsRunOut) {
  testing::LogCapture log;
  RunningServer server(writes("ok\n"));
  // The sanitizers need descriptors when a thread first starts: let the
  // server's threads get going before none are left.
  ASSERT_EQ(httpExchange(server.port(), kGet).status, 200);
  std::this_thread::sleep_for(100ms);
  // Exactly one free descriptor: the client's socket takes it, the accept finds none.
  OneDescriptorLeft scarce;
  ASSERT_TRUE(scarce.armed());
  HttpConnection conn(server.port());
  // Kept in a variable and asserted after release(), so the limit and the descriptors are back in
  // place before the test can end on it.
  bool connected = conn.connected();
  bool logged = false;
  // Looks every 10 ms for up to 10 s, and not at all if the client could not connect.
  for (int i = 0; i < 1000 && connected && !logged; ++i) {
    std::this_thread::sleep_for(10ms);
    logged = log.text().find("http: Accept error:") != std::string::npos;
  }
  scarce.release();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(logged);

  // The same connection and not a new one: it waited in the backlog while accept failed, and has
  // to be picked up once descriptors are free.
  ASSERT_TRUE(conn.send(kGet));
  EXPECT_EQ(conn.readReply().status, 200);
  std::string text = log.text();
  const std::string first = "http: Accept error: accept tcp [::]:" + std::to_string(server.port()) +
                            ": accept4: too many open files; retrying in 5ms\n";
  EXPECT_NE(text.find(first), std::string::npos) << text;
  // A second failure is optional, as the descriptors may come back before it happens. If it was
  // logged, its pause must have doubled from 5 to 10 ms.
  std::size_t second = text.find("http: Accept error:", text.find(first) + first.size());
  if (second != std::string::npos) {
    std::size_t pause = text.find("; retrying in ", second);
    // Takes the text from "; retrying in " to the end of that line. A line that goes on after the
    // pause would therefore fail too.
    EXPECT_EQ(text.substr(pause, text.find('\n', pause) - pause), "; retrying in 10ms") << text;
  }
}

TEST(HttpServerTest, ClosesTheConnectionWaitingLongestWhenDescriptorsRunOut) {
  {
    // The sanitizers check a virtual call's target type the first time, and
    // need descriptors for it: one eviction while they are plenty.
    ServerLimits one = testLimits();
    // With room for one connection, the second that idleInOrder opens makes the server close the
    // first, which is the eviction wanted here.
    one.maxConnections = 1;
    RunningServer warm(writes("ok\n"), one);
    idleInOrder(warm.port());
  }
  testing::LogCapture log;
  RunningServer server(writes("ok\n"));
  auto [olderOne, newerOne] = idleInOrder(server.port());
  HttpConnection& older = *olderOne;
  HttpConnection& newer = *newerOne;
  std::this_thread::sleep_for(50ms);  // the server's threads settle
  // The client's socket takes the last descriptor, so the accept finds none
  // until the server gives one of its own back.
  OneDescriptorLeft scarce;
  ASSERT_TRUE(scarce.armed());
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.send(kGet));
  // The reply has to come while descriptors are still short, so the server must have given one
  // back by itself. The test releases its own only afterwards.
  EXPECT_EQ(conn.readReply(false, 1s).status, 200);
  EXPECT_TRUE(older.closedByPeer());
  scarce.release();
  // One closed connection is enough to accept the new client, so the newer idle one must have been
  // left alone.
  EXPECT_TRUE(newer.send(kGet));
  EXPECT_EQ(newer.readReply().status, 200);
  EXPECT_NE(log.text().find(": accept4: too many open files; closed the connection waiting "
                            "longest; retrying in 5ms"),
            std::string::npos)
      << log.text();
}

TEST(HttpServerLimitsTest, FitsTheConnectionLimitInTheDescriptorsLeft) {
  struct Case {
    const char* name;
    std::size_t descriptors, open;
    unsigned workers;
    std::size_t want;
  };
  // Traced: 20000 leaves far more than the usual 4096, so that is the cap. 1024 less 30 open, 4
  // for each of 60 workers and 32 more gives 722. With 64 the same sum falls below zero, so half
  // of the 40 left is taken. With 70 open out of 64 an unsigned difference would wrap to a huge
  // number; 8 is wanted instead.
  const Case cases[] = {
      {"plenty: the usual limit", 20000, 30, 60, 4096},
      {"a thousand: what the handlers and the rest leave", 1024, 30, 60, 1024 - 30 - 4 * 60 - 32},
      {"tight: half of what is left", 64, 24, 60, 20},
      {"none left: still a few", 64, 70, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServerLimits::connectionsFor(c.descriptors, c.open, c.workers, 4096), c.want);
  }
}

TEST(HttpServerTest, KeepsSocketsFromChildProcesses) {
  RunningServer server(writes("ok\n"));
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.send(kGet));
  ASSERT_EQ(conn.readReply().status, 200);  // the server holds its end by now
  int sockets = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) {
    char target[64] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink does not end its result with a NUL. The zeroed buffer and the one byte held back
    // do. The entries "." and ".." are not links, so the call fails for them and they are passed
    // over.
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (!std::string_view(target).starts_with("socket:")) continue;
    ++sockets;
    int fd = std::atoi(e->d_name);
    // Without this flag a program started by the process would inherit the socket and could keep a
    // connection or the port open after the server has closed its end.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  ::closedir(dir);
  // A lower bound, because the process may hold sockets that have nothing to do with this test. It
  // makes sure the loop really looked at some.
  EXPECT_GE(sockets, 3);  // listener, client, accepted
}

TEST(HttpServerListenTest, BindsOnlyTheAddressGivenInFrontOfThePort) {
  struct Case {
    std::string address;
    int family;
    std::string bound;  // the address getsockname reports
  };
  const Case cases[] = {
      {"127.0.0.1:", AF_INET, "127.0.0.1"},
      {"[::1]:", AF_INET6, "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ListeningSocket listening;
    Error err = listenTcp(c.address, listening);
    // Only a bind failure of the IPv6 case is passed over. Any other error, and any error for
    // IPv4, still fails the test.
    if (err && c.family == AF_INET6 && err.text().find("bind:") != std::string::npos) {
      continue;  // no IPv6 loopback on this host
    }
    ASSERT_FALSE(err) << err.text();
    // The case's address without its trailing colon. For IPv6 the brackets stay, so that host and
    // port can be joined again without doubt: "[::1]" and then ":" and the port.
    EXPECT_EQ(listening.host, c.address.substr(0, c.address.size() - 1));
    EXPECT_EQ(listening.text(), listening.host + ":" + std::to_string(listening.port));
    // Large enough for an address of either family; the family field tells which structure to read
    // it as.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listening.fd.get().value(), reinterpret_cast<sockaddr*>(&addr), &len),
              0);
    ASSERT_EQ(addr.ss_family, c.family);
    char text[INET6_ADDRSTRLEN] = {};
    // inet_ntop wants the bare address and not the whole structure, and it sits at a different
    // place in each family's structure. The text it gives has no brackets, unlike listening.host.
    const void* ip =
        c.family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr);
    ::inet_ntop(c.family, ip, text, sizeof text);
    EXPECT_EQ(std::string(text), c.bound);
  }
}

TEST(HttpServerTest, GivesASilentNewConnectionOnlyTheHeaderTime) {
  ServerLimits limits = testLimits();
  // The two limits lie far apart, so the time of closing tells which one was applied: a connection
  // that has sent nothing yet must end by the short one.
  limits.headerTimeout = 200ms;
  limits.idleTimeout = 30s;
  RunningServer server(writes("ok\n"), limits);
  HttpConnection silent(server.port());
  HttpConnection served(server.port());
  ASSERT_TRUE(served.send(kGet));
  ASSERT_EQ(served.readReply().status, 200);
  EXPECT_TRUE(silent.closedByPeer(5s));
  // The connection that had a request waits for the idle limit instead.
  EXPECT_TRUE(served.send(kGet));
  EXPECT_EQ(served.readReply().status, 200);
}

// Waits until the server has ended at least `count` of `conns`.
bool waitForCloses(const std::vector<std::unique_ptr<HttpConnection>>& conns, std::size_t count,
                   std::chrono::milliseconds timeout) {
  // Marks the connections already counted, so that none is counted twice: an ended socket stays
  // readable and would be reported by every poll.
  std::vector<bool> closed(conns.size(), false);
  std::size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (seen < count && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    // The poll list leaves out the closed ones, so its positions differ from those in conns; this
    // maps them back.
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (closed[i]) continue;
      fds.push_back({conns[i]->fd(), POLLIN, 0});
      which.push_back(i);
    }
    // Short rounds, so the deadline is looked at again even if nothing happens. A poll that fails
    // or finds nothing simply leads to the next round.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      char byte;
      // Zero is an orderly end and a negative result covers a reset, so both count as closed. A
      // byte of a reply does not; it is taken and thrown away, which lets the end behind it be
      // seen in a later round.
      if (::recv(fds[k].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        closed[which[k]] = true;
        ++seen;
      }
    }
  }
  return seen >= count;
}

TEST(HttpServerTest, SilentConnectionsFromOneAddressDoNotShutOutOthers) {
  struct Case {
    const char* name;
    std::size_t maxConnections, perAddress;
    int silent;
    const char* client;  // where the normal client connects from
  };
  const Case cases[] = {
      {"thousands at the connection limit, client from the same address", 64, 0, 3000, nullptr},
      {"thousands at the per-address limit, client from another address", 4096, 32, 3000,
       "127.0.0.2"},
      {"thousands at the per-address limit, client from the same address", 4096, 32, 3000, nullptr},
  };
  // The clients and the server share one process, so each connection the server holds costs two
  // descriptors, on top of up to 3000 on the client side.
  if (!allowDescriptors(8192)) GTEST_SKIP() << "too few descriptors allowed";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits = testLimits();
    // Far beyond the length of the test, so that connections are closed because of the limits on
    // their number and not because of their silence.
    limits.headerTimeout = limits.idleTimeout = 60s;
    limits.maxConnections = c.maxConnections;
    limits.maxConnectionsPerAddress = c.perAddress;
    RunningServer server(writes("ok\n"), limits);
    std::vector<std::unique_ptr<HttpConnection>> silent;
    for (int i = 0; i < c.silent; ++i)
      silent.push_back(std::make_unique<HttpConnection>(server.port()));
    // The flood is in once the server has closed all it does not keep.
    std::size_t kept =
        std::min(c.maxConnections, c.perAddress == 0 ? c.maxConnections : c.perAddress);
    // With 32 allowed per address, 2968 of the 3000 must be closed; with 64 in all and a
    // per-address value of 0, which sets no such limit here, 2936.
    EXPECT_TRUE(waitForCloses(silent, silent.size() - kept, 60s));
    HttpConnection client(server.port(), c.client);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(kGet));
    EXPECT_EQ(client.readReply(false, 1s).status, 200);
  }
}

// Sends one more byte of a head on each of `conns` every `every`, from a
// thread of its own, until destroyed; sends that fail (closed) are ignored.
class Trickle {
 public:
  // Keeps a reference to `conns`, so the vector must outlive this object and must not change
  // meanwhile. The users declare it first, and destruction in reverse order then ends the thread
  // before the connections.
  Trickle(const std::vector<std::unique_ptr<HttpConnection>>& conns,
          std::chrono::milliseconds every)
      : thread_([this, &conns, every] {
          std::unique_lock lock(mu_);
          while (!stop_) {
            for (const auto& c : conns) c->send("x");
            // Gives up the lock while it waits, which is when the destructor can set the flag.
            // Because the flag is checked, the wait ends at once on a stop and a stray wake-up
            // does not shorten the pause.
            stopped_.wait_for(lock, every, [this] { return stop_; });
          }
        }) {}
  ~Trickle() {
    {
      // The flag is set under the lock, so the thread cannot check it and then fall asleep just as
      // the notification passes.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stop_ = false;
  // Declared last on purpose: the thread starts while the members are being initialized and uses
  // the three above at once.
  std::thread thread_;
};

// How a slow client's head begins: on its own, or right behind a request
// that is answered (from memory, or by a handler).
struct SlowHeadCase {
  const char* name;
  std::string sent;  // the head's start; "x" bytes follow
  bool quick;        // the server answers every request from memory
  bool answered;     // a whole request goes first and gets its reply
};

// Ends inside a header value, with no CRLF, so each further "x" makes the value longer and the
// head never becomes complete.
const std::string kSlowHead = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ";
const SlowHeadCase kSlowHeads[] = {
    {"a head sent a byte at a time", kSlowHead, false, false},
    {"a head sent a byte at a time behind a reply from memory", kGet + kSlowHead, true, true},
    {"a head sent a byte at a time behind a handler's reply", kGet + kSlowHead, false, true},
};

Server::Options quickWhen(bool quick) {
  Server::Options options;
  // Without this the function stays unset, and requests go to the handler's workers.
  if (quick) options.quick = [](const Request&) { return true; };
  return options;
}

TEST(ConcurrentHttpServer, SlowHeadsFromManyAddressesDoNotShutOutOthers) {
  // The numbers make the overall limit decide: 12 clients per address stay below the 16 allowed,
  // but 72 together are over 48, so 24 have to be closed. Limits per address alone would not help
  // the new client.
  constexpr std::size_t kMax = 48;
  constexpr int kAddresses = 6, kPerAddress = 12;  // 72 slow clients, each address under its limit
  if (!allowDescriptors(1024)) GTEST_SKIP() << "too few descriptors allowed";
  for (const SlowHeadCase& c : kSlowHeads) {
    SCOPED_TRACE(c.name);
    ServerLimits limits = testLimits();
    limits.headerTimeout = limits.idleTimeout = 60s;
    limits.maxConnections = kMax;
    limits.maxConnectionsPerAddress = 16;
    RunningServer server(writes("ok\n"), limits, quickWhen(c.quick));
    std::vector<std::unique_ptr<HttpConnection>> slow;
    std::vector<std::string> addresses;
    for (int a = 0; a < kAddresses; ++a) addresses.push_back("127.0.0." + std::to_string(2 + a));
    for (int i = 0; i < kAddresses * kPerAddress; ++i) {
      slow.push_back(
          std::make_unique<HttpConnection>(server.port(), addresses[i % kAddresses].c_str()));
      // The result is ignored, because the server may already have closed this connection to make
      // room for others.
      slow.back()->send(c.sent);
    }
    Trickle trickle(slow, 100ms);
    // The flood is in once the server has closed all it does not keep;
    // those that made the least progress went.
    EXPECT_TRUE(waitForCloses(slow, slow.size() - kMax, 20s));
    for (int probe = 0; probe < 5; ++probe) {
      SCOPED_TRACE(probe);
      // An address none of the slow clients uses. Five probes in a row, each a new connection,
      // show that room is made every time and not just once.
      HttpConnection client(server.port(), "127.0.0.100");
      EXPECT_TRUE(client.send(kGet));
      EXPECT_EQ(client.readReply(false, 1s).status, 200);
    }
  }
}

TEST(ConcurrentHttpServer, GivesAWholeHeadOneDeadlineFromItsFirstByte) {
  for (const SlowHeadCase& c : kSlowHeads) {
    SCOPED_TRACE(c.name);
    ServerLimits limits = testLimits();
    limits.headerTimeout = 300ms;
    // Long, so that the close within 3 s can come only from the head's own deadline, also where a
    // finished request went before and the connection could be taken for idle.
    limits.idleTimeout = 30s;
    RunningServer server(writes("ok\n"), limits, quickWhen(c.quick));
    std::vector<std::unique_ptr<HttpConnection>> slow;
    slow.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(slow.front()->send(c.sent));
    // A byte every 50 ms, six within the limit of 300 ms. A timer that started again with each
    // read would never run out, and the connection would stay open.
    Trickle trickle(slow, 50ms);
    if (c.answered) {
      EXPECT_EQ(slow.front()->readReply().status, 200);
    }
    // Bytes keep coming, far more often than the deadline.
    EXPECT_TRUE(slow.front()->closedByPeer(3s));
  }
}

TEST(HttpServerTest, RefusesANewConnectionWhenItsAddressHasNoneIdleUnlessItIsATrustedProxy) {
  struct Case {
    const char* name;
    const char* trustedProxies;
    bool thirdServed;
  };
  const Case cases[] = {
      {"a client address is held to its limit", "", false},
      {"a trusted proxy, which carries many clients, is not", "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits = testLimits();
    limits.maxConnectionsPerAddress = 2;
    Server::Options options;
    TrustedProxies proxies;
    ASSERT_FALSE(TrustedProxies::parse(c.trustedProxies, proxies));
    // Carries the proxies over into the server's options. The empty text of the first case parses
    // without error and names none, so there the loopback client is an ordinary address.
    trustProxies(proxies, options);
    Gate gate;
    RunningServer server(
        [&gate](ResponseWriter& w, Request& r) {
          if (r.target == "/wait") gate.pass();
          w.write("ok\n");
        },
        limits, std::move(options));
    const std::string wait = "GET /wait HTTP/1.1\r\nHost: t\r\n\r\n";
    HttpConnection busy1(server.port()), busy2(server.port());
    ASSERT_TRUE(busy1.send(wait));
    ASSERT_TRUE(busy2.send(wait));
    // Both connections must be inside the handler before the third arrives. If one were still
    // idle, the server could close it and take the new one instead.
    ASSERT_TRUE(gate.waitInside(2));
    HttpConnection third(server.port());
    // The result is ignored: in the refused case the server may close the connection before the
    // bytes are sent.
    third.send(kGet);
    if (c.thirdServed)
      EXPECT_EQ(third.readReply(false, 1s).status, 200);
    else
      EXPECT_TRUE(third.closedByPeer());
    // The limit belongs to the address, so another one is served at the same time. Two of the four
    // workers are still free for it.
    HttpConnection other(server.port(), "127.0.0.2");
    ASSERT_TRUE(other.send(kGet));
    EXPECT_EQ(other.readReply(false, 1s).status, 200);
    gate.open();
    EXPECT_EQ(busy1.readReply().status, 200);
    EXPECT_EQ(busy2.readReply().status, 200);
  }
}

TEST(ConcurrentHttpServer, ClientsThatDoNotReadHoldNoHandlerThread) {
  ServerLimits limits = testLimits();
  limits.workerThreads = 2;
  // Also read by the handlers, as is the counter below, so both are declared before the server and
  // outlive its threads.
  const std::string big = pattern(8 << 20);  // far more than the socket buffers take
  std::atomic<int> finished{0};
  RunningServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.target == "/big") {
          for (std::size_t off = 0; off < big.size(); off += 65536)
            w.write(std::string_view(big).substr(off, 65536));
          ++finished;
        } else {
          w.write("ok\n");
        }
      },
      limits);
  const std::string getBig = "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
  std::vector<std::unique_ptr<HttpConnection>> readers;
  // Six replies for two workers. If each handler waited for its client to read, the first two
  // would block both workers and the other four would not even start.
  for (int i = 0; i < 6; ++i) {
    readers.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(readers.back()->send(getBig));
  }
  // A handler held by its client would hold a worker for the I/O limit
  // (5 s); within 3 s the short requests only wait their turn behind the
  // big ones, which under ThreadSanitizer on a busy machine took over 1 s.
  for (const char* target : {"/", "/other"}) {
    SCOPED_TRACE(target);
    HttpReply reply = httpExchange(
        server.port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\n\r\n", 3s);
    EXPECT_EQ(reply.status, 200);
  }
  // Counted after the handler's last write and before anyone has read, so reaching six means the
  // server took all six replies off the handlers' hands.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (finished < 6 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished, 6) << "handlers still waiting for their clients";
  // The reply's bytes and framing are what a reader would have got at once.
  HttpReply reply = readers.front()->readReply(false, 20s);
  EXPECT_EQ(reply.status, 200);
  // The reply is chunked because it is longer than the server buffers before it must choose the
  // framing, and its bytes must come out the same although they were stored and sent later.
  ASSERT_NE(reply.header("Transfer-Encoding"), nullptr);
  EXPECT_EQ(*reply.header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(reply.body == big) << "body of " << reply.body.size() << " bytes";
  // Once the stored reply has gone out, the connection takes requests again.
  EXPECT_TRUE(readers.front()->send(kGet));
  EXPECT_EQ(readers.front()->readReply().body, "ok\n");
}

TEST(ConcurrentHttpServer, BoundsWhatClientsThatDoNotReadHoldAcrossConnections) {
  struct Case {
    const char* name;
    bool shared;  // every reply sends the same shared buffer, or a copy of it
    bool closes;  // the oldest stalled connections are closed to fit the budget
  };
  const Case cases[] = {
      {"one shared buffer, held once whatever the replies", true, false},
      {"a copy for each reply", false, true},
  };
  // Eight replies of 16 MiB are 128 MiB against a budget of 32. Shared, they count as one buffer
  // of 16 MiB and all fit; copied, only the newest can stay.
  constexpr int kClients = 8;
  // Far more than the socket buffers take, so most of each reply waits.
  const SharedBytes body = std::make_shared<const std::string>(pattern(16 << 20));
  auto check = [&](const Case& c) {
    ServerLimits limits = testLimits();
    // Readers wait their turn below, longer than the usual write limit.
    limits.ioTimeout = 60s;
    // Both limits are above one reply, so a single reply never has to be refused for its own size.
    // Only the sum over the connections can be too much.
    limits.maxUnreadReplyBytes = 32 << 20;
    limits.maxPendingReplyBytes = 32 << 20;
    std::atomic<int> answered{0};
    RunningServer server(
        [&](ResponseWriter& w, Request& r) {
          if (r.target == "/big") {
            // writeShared hands over the pointer, so the replies can refer to the same bytes.
            // write gets a plain view of them and has to keep its own copy of what is not yet
            // sent.
            c.shared ? w.writeShared(body) : w.write(*body);
            ++answered;
          } else {
            w.write("ok\n");
          }
        },
        limits);
    // One after another, so that each has waited longer than the next.
    std::vector<std::unique_ptr<HttpConnection>> readers;
    for (int i = 0; i < kClients; ++i) {
      readers.push_back(std::make_unique<HttpConnection>(server.port()));
      ASSERT_TRUE(readers.back()->send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
      // Waits until this client's handler is done before the next client starts, which sets the
      // order of age that the check below relies on.
      for (auto deadline = std::chrono::steady_clock::now() + 10s;
           answered <= i && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(httpExchange(server.port(), kGet, 1s).status, 200);
    // Read now, each reply is whole or was cut off by the server; the
    // closed ones are the oldest.
    int whole = 0, cut = 0;
    for (auto& reader : readers) {
      HttpReply reply = reader->readReply(false, 20s);
      // A reply cut short has no valid end, so it fails here by its status or its body. Either way
      // it counts as cut.
      bool got = reply.status == 200 && reply.body == *body;
      if (got) {
        ++whole;
      } else {
        ++cut;
        // The readers are visited from oldest to newest, so once one whole reply was seen, no
        // later one may be cut.
        EXPECT_EQ(whole, 0) << "a newer connection was closed before an older one";
      }
    }
    if (c.closes) {
      // Bounds and not exact counts, because how much of each reply the socket buffers take
      // differs between systems.
      EXPECT_GE(cut, 1);
      EXPECT_GE(whole, 1);
    } else {
      EXPECT_EQ(cut, 0);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(ConcurrentHttpServer, ClosesTheReplyWaitingLongestForItsReaderForAWaitingClient) {
  ServerLimits limits = testLimits();
  limits.maxConnections = 2;
  // Holds both replies of 16 MiB, so the close seen below comes from the limit on connections and
  // not from the bytes waiting.
  limits.maxPendingReplyBytes = 32 << 20;
  const std::string big = pattern(16 << 20);  // far more than the socket buffers take
  std::atomic<int> answered{0};
  RunningServer server(
      [&](ResponseWriter& w, Request& r) {
        w.write(r.target == "/big" ? std::string_view(big) : std::string_view("ok\n"));
        ++answered;
      },
      limits);
  HttpConnection older(server.port()), newer(server.port());
  for (HttpConnection* c : {&older, &newer}) {
    int before = answered;
    ASSERT_TRUE(c->send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The second request starts only when the first handler has finished, so the two replies have
    // a known order of age.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         answered == before && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // the hand-back to the I/O side
  }
  // Both replies wait for readers that do not read: the older one goes.
  EXPECT_EQ(httpExchange(server.port(), kGet, 1s).status, 200);
  // Status 0, because the reply was cut off before its end. The newer one must come out whole,
  // which shows that its waiting bytes were not touched.
  EXPECT_EQ(older.readReply(false, 20s).status, 0);
  EXPECT_TRUE(newer.readReply(false, 20s).body == big);
}

TEST(ConcurrentHttpServer, ClosesAClientThatDoesNotReadTheRestOfItsReply) {
  ServerLimits limits = testLimits();
  // The handler has long finished when this runs out. What is limited is the time the stored rest
  // of the reply waits without the client taking any of it.
  limits.ioTimeout = 200ms;
  const std::string big = pattern(8 << 20);
  RunningServer server(writes(big), limits);
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.send(kGet));
  std::this_thread::sleep_for(1s);  // longer than the write limit, with nothing read
  // What the server had sent before it gave up, then the end: never the whole body.
  HttpReply reply = conn.readReply(false, 10s);
  EXPECT_EQ(reply.status, 0);
  // Some bytes do arrive, as the socket buffers were filled before the server gave up, but fewer
  // than the whole body.
  EXPECT_LT(reply.raw.size(), big.size());
}

TEST(ConcurrentHttpServer, ServesQuickRoutesWhileEveryWorkerWaits) {
  ServerLimits limits = testLimits();
  limits.workerThreads = 2;
  Gate gate;
  Server::Options options;
  // Only "/" is marked quick. The slow target goes to the workers, of which there are two for six
  // requests, so four of them wait in the queue.
  options.quick = [](const Request& r) { return r.target == "/"; };
  RunningServer server(
      [&gate](ResponseWriter& w, Request& r) {
        if (r.target == "/slow") gate.pass();
        w.write("ok\n");
      },
      limits, options);
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n";
  std::vector<std::unique_ptr<HttpConnection>> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(waiting.back()->send(slow));
  }
  // Both workers are held from here on, so an answer to "/" within a second cannot have come from
  // one of them.
  ASSERT_TRUE(gate.waitInside(2));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(httpExchange(server.port(), kGet, 1s).body, "ok\n");
  }
  gate.open();
  for (auto& c : waiting) EXPECT_EQ(c->readReply().body, "ok\n");
}

TEST(ConcurrentHttpServer, ServesPipelinedQuickRequestsInOrder) {
  Server::Options options;
  options.quick = [](const Request&) { return true; };
  RunningServer server([](ResponseWriter& w, Request& r) { w.write(r.target); }, testLimits(),
                       options);
  HttpConnection conn(server.port());
  std::string burst;
  for (int i = 0; i < 500; ++i)
    burst += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(conn.send(burst));
  for (int i = 0; i < 500; ++i) {
    HttpReply reply = conn.readReply();
    // Stops at the first wrong reply: every later one would be off as well, and hundreds of
    // failures would say no more.
    if (reply.body != "/" + std::to_string(i)) {
      ADD_FAILURE() << "reply " << i << ": " << reply.raw;
      break;
    }
  }
}

// Runs `body` (which serves `server`) on a thread of its own; stops the
// server and joins the thread however the test ends.
class ServingThread {
 public:
  // Starts the body at once, so the server must be listening already, and whatever the body uses,
  // such as a promise, must be declared before this object.
  ServingThread(Server& server, std::function<void()> body)
      : server_(server), thread_(std::move(body)) {}
  ~ServingThread() {
    server_.stop();
    thread_.join();
  }

 private:
  // Declared before the thread that uses the server. It is only a reference: the server belongs to
  // the test and must outlive this object.
  Server& server_;
  std::thread thread_;
};

TEST(ConcurrentHttpServer, ShutdownFinishesRequestsUnderWayAndRefusesNewOnes) {
  Gate gate;
  Server server(
      [&gate](ResponseWriter& w, Request& r) {
        if (r.target == "/slow") gate.pass();
        w.write("done\n");
      },
      testLimits());
  ASSERT_FALSE(server.listen(":"));
  std::promise<Error> served;
  // Declared after the promise, so the thread is joined before the promise is destroyed even if an
  // assertion ends the test early.
  ServingThread serving(server, [&] { served.set_value(server.serve()); });
  HttpConnection idle(server.port());
  ASSERT_TRUE(idle.send(kGet));
  ASSERT_EQ(idle.readReply().status, 200);
  HttpConnection inFlight(server.port());
  ASSERT_TRUE(inFlight.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate.waitInside(1));

  // Returns while the slow request is still at the gate, which the test opens further down. The
  // end of the stop is seen by serve() returning and not by this call.
  server.shutdown(10s);
  EXPECT_TRUE(idle.closedByPeer());
  bool refused = false;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !refused && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    // Each try is a new connection that is closed again right away. The port may take a moment to
    // refuse, hence the loop with its deadline.
    refused = !HttpConnection(server.port()).connected();
  }
  EXPECT_TRUE(refused);
  // Opened only after the port refused new clients, so the request finishes well inside the stop.
  // Its reply announces the close although the client did not ask for it.
  gate.open();
  HttpReply reply = inFlight.readReply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "done\n");
  ASSERT_NE(reply.header("Connection"), nullptr);
  EXPECT_EQ(*reply.header("Connection"), "close");
  EXPECT_TRUE(inFlight.closedByPeer());
  auto result = served.get_future();
  bool ready = result.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(ready) << "serve did not return";
  // Asking for the result when it is not ready would block without end, so a failure is reported
  // first and the error looked at only if there is one to see.
  if (ready) {
    Error err = result.get();
    EXPECT_FALSE(err) << err.text();
  }
}

// A request a client sent just before the stop may still be on its way
// through the system when the stop begins: for the settle time a kept
// connection and a new one are still answered, each reply closing its
// connection; then the listener and the idle connections close.
TEST(ConcurrentHttpServer, ShutdownAnswersWhatArrivesWhileItSettles) {
  ServerLimits limits = testLimits();
  limits.stopSettle = 2s;
  Server server(writes("ok\n"), limits);
  ASSERT_FALSE(server.listen(":"));
  std::promise<Error> served;
  ServingThread serving(server, [&] { served.set_value(server.serve()); });
  HttpConnection kept(server.port()), silent(server.port());
  ASSERT_TRUE(kept.send(kGet));
  ASSERT_EQ(kept.readReply().status, 200);
  ASSERT_TRUE(silent.send(kGet));
  ASSERT_EQ(silent.readReply().status, 200);

  const auto begun = std::chrono::steady_clock::now();
  server.shutdown(10s);
  // accepting() turns false once the stop has begun, which is not yet the time the port refuses:
  // new connections are still answered until the settle time is over.
  for (auto deadline = begun + 5s;
       server.accepting() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::yield();
  ASSERT_FALSE(server.accepting());
  EXPECT_FALSE(kept.closedByPeer(200ms)) << "an idle connection closed as the stop began";
  HttpConnection late(server.port());
  // Covers both ways a request can arrive during the settle time. Each reply must say that the
  // connection closes, so the client knows not to send another on it.
  for (HttpConnection* conn : {&kept, &late}) {
    SCOPED_TRACE(conn == &kept ? "kept connection" : "new connection");
    ASSERT_TRUE(conn->send(kGet));
    HttpReply reply = conn->readReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(headerOr(reply, "Connection"), "close");
    EXPECT_TRUE(conn->closedByPeer());
  }
  EXPECT_TRUE(silent.closedByPeer(5s));
  // Measured from before the stop was asked for. The silent connection asked for nothing more, so
  // its close marks the end of the settle time.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 2s) << "closed before the settle time";
  EXPECT_FALSE(HttpConnection(server.port()).connected());
  auto result = served.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "serve did not return";
  Error err = result.get();
  EXPECT_FALSE(err) << err.text();
}

// Clients that the system has accepted while every I/O thread was busy
// wait in the listener's backlog when the stop comes, and every connection
// the server holds is idle: the idle ones close at once, and the server
// must not take the empty table for the end of the stop while it still
// takes the backlog. Each round, all I/O threads are held by quick
// requests until the stop is asked for and the newcomers have sent theirs.
TEST(ConcurrentHttpServer, ShutdownAnswersTheBacklogWhenEveryHeldConnectionIsIdle) {
  // The fault this guards against depends on how threads interleave, so the whole scene is played
  // thirty times. The many idle connections give the stop a good deal to close while the backlog
  // is being taken.
  constexpr int kRounds = 30, kIoThreads = 4, kIdle = 150, kWaiting = 20;
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: t\r\n\r\n";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerLimits limits = testLimits();
    limits.ioThreads = kIoThreads;
    // No settle time, so the idle connections close at once and the backlog is not covered by a
    // period of grace.
    limits.stopSettle = 0ms;
    Server::Options options;
    // Quick requests run on the I/O threads themselves, so four of them waiting at the gate keep
    // all four threads from accepting anyone.
    options.quick = [](const Request& r) { return r.target == "/hold"; };
    Gate gate;
    Server server(
        [&gate](ResponseWriter& w, Request& r) {
          if (r.target == "/hold") gate.pass();
          w.write("ok\n");
        },
        limits, options);
    ASSERT_FALSE(server.listen(":"));
    std::promise<Error> served;
    ServingThread serving(server, [&] { served.set_value(server.serve()); });
    std::vector<std::unique_ptr<HttpConnection>> idle, holding, waiting;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<HttpConnection>(server.port()));
      ASSERT_TRUE(idle.back()->send(kGet));
      ASSERT_EQ(idle.back()->readReply().status, 200);
    }
    for (int i = 0; i < kIoThreads; ++i) {
      holding.push_back(std::make_unique<HttpConnection>(server.port()));
      ASSERT_TRUE(holding.back()->send(hold));
    }
    ASSERT_TRUE(gate.waitInside(kIoThreads));
    server.shutdown(10s);
    // These connect and send after the stop was asked for. The kernel completes the connections
    // although no thread of the server can accept them.
    for (int i = 0; i < kWaiting; ++i) {
      waiting.push_back(std::make_unique<HttpConnection>(server.port()));
      ASSERT_TRUE(waiting.back()->send(kGet));
    }
    gate.open();
    int unanswered = 0;
    // The requests held at the gate count too, so 24 replies are due in each round.
    for (auto* conns : {&holding, &waiting}) {
      for (auto& conn : *conns) {
        // Once one is lost the round has failed: the rest need not be waited for.
        unanswered += conn->readReply(false, unanswered == 0 ? 5s : 100ms).status != 200;
      }
    }
    EXPECT_EQ(unanswered, 0) << "of " << kIoThreads + kWaiting;
    // Closed here, the connections end their linger at once.
    idle.clear();
    holding.clear();
    waiting.clear();
    auto result = served.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "serve did not return";
    // Further rounds would only repeat a failure already shown.
    if (unanswered != 0) break;
  }
}

TEST(ConcurrentHttpServer, ShutdownGivesUpOnAStuckRequestAfterTheGraceTime) {
  Gate gate;
  Server server(
      [&gate](ResponseWriter& w, Request&) {
        gate.pass();
        w.write("late\n");
      },
      testLimits());
  ASSERT_FALSE(server.listen(":"));
  std::promise<void> served;
  ServingThread serving(server, [&] {
    server.serve();
    served.set_value();
  });
  HttpConnection stuck(server.port());
  ASSERT_TRUE(stuck.send(kGet));
  ASSERT_TRUE(gate.waitInside(1));
  // The handler would wait at the gate for up to 20 s, so serve() returning within 5 s shows that
  // it did not wait for the handler but gave up after the 200 ms.
  server.shutdown(200ms);
  EXPECT_EQ(served.get_future().wait_for(5s), std::future_status::ready);
  // Lets the handler leave now, so that ending the test need not wait for the gate's own time
  // limit.
  gate.open();
}

// Exchanges a client of an accept storm made, and what came of them.
class StormTally {
 public:
  void answered() {
    MutexLock lock(mu_);
    ++answered_;
    changed_.notify_all();
  }
  // Does not notify: the one waiting function looks at the answered count alone.
  void lost(std::string what) {
    MutexLock lock(mu_);
    lost_.push_back(std::move(what));
  }
  bool waitAnswered(int n) {
    MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (answered_ < n && lock.waitUntil(changed_, until)) {
    }
    return answered_ >= n;
  }
  // Returns a copy made under the lock, so the caller can read it while clients might still be
  // adding.
  std::vector<std::string> lostOnes() {
    MutexLock lock(mu_);
    return lost_;
  }

 private:
  Mutex mu_;
  std::condition_variable changed_;
  int answered_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> lost_ GUARDED_BY(mu_);
};

// Clients open a connection per request as fast as they can while the
// server is stopped: the stop is ordered with every accept, serve returns,
// and each request sent whole before the stop was asked for gets a whole
// reply. Later ones may find the port refusing or, in the listener's last
// moment, their connection closed.
TEST(ConcurrentHttpServer, StopDuringAnAcceptStormIsOrdered) {
  ServerLimits limits = testLimits();
  limits.ioThreads = 4;
  Server server(writes("ok\n"), limits);
  ASSERT_FALSE(server.listen(":"));
  std::promise<Error> served;
  ServingThread serving(server, [&] { served.set_value(server.serve()); });
  constexpr int kClients = 8, kAttempts = 300;
  std::atomic<bool> stopAsked{false};
  StormTally tally;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kAttempts; ++i) {
        HttpConnection conn(server.port());
        // Ends this client altogether, since a closed listener does not open again. A send that
        // fails, by contrast, only skips the one attempt.
        if (!conn.connected()) return;  // refused: the listener is closed
        if (!conn.send(kGet)) continue;
        // Read after the send has returned. If the flag is still false, the whole request was on
        // its way before the stop was asked for, and a reply is owed. Read before the send, it
        // would also claim requests sent after the stop.
        const bool sentBefore = !stopAsked.load();
        HttpReply reply = conn.readReply(false, 10s);
        if (reply.status == 200 && reply.body == "ok\n") {
          tally.answered();
        } else if (sentBefore) {
          tally.lost("client " + std::to_string(c) + " request " + std::to_string(i) + ": " +
                     std::to_string(reply.status) + " " + reply.raw);
        }
      }
    });
  }
  // At least 80 exchanges, ten per client on average, so the stop falls into running traffic and
  // not before it. The result is kept and checked only after the threads are joined.
  const bool storming = tally.waitAnswered(kClients * 10);
  // Set before the shutdown call, so no request sent after the stop began can count as sent before
  // it.
  stopAsked.store(true);
  server.shutdown(10s);
  auto result = served.get_future();
  const bool ready = result.wait_for(15s) == std::future_status::ready;
  // Joined before the first assertion that can leave the test: destroying a std::thread that was
  // not joined terminates the process.
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(storming) << "the clients were not served before the stop";
  ASSERT_TRUE(ready) << "serve did not return";
  Error err = result.get();
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(server.accepting());
  for (const std::string& what : tally.lostOnes()) ADD_FAILURE() << "no reply: " << what;
}

TEST(HttpServerTest, LogsAcceptFailuresAtMostOncePerSecond) {
  testing::LogCapture log;
  RunningServer server(writes("ok\n"));
  ASSERT_EQ(httpExchange(server.port(), kGet).status, 200);
  std::this_thread::sleep_for(100ms);
  OneDescriptorLeft scarce;
  ASSERT_TRUE(scarce.armed());
  // Each refused accept is retried after a pause that doubles up to a
  // second; 2.5 s of failures makes a dozen of them.
  HttpConnection conn(server.port());
  std::this_thread::sleep_for(2500ms);
  scarce.release();
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.send(kGet));
  EXPECT_EQ(conn.readReply().status, 200);
  std::string text = log.text();
  std::size_t lines = 0;
  // Moving on by one character is enough to leave the match just found, so each line is counted
  // once.
  for (std::size_t at = 0; (at = text.find("http: Accept error:", at)) != std::string::npos; ++at)
    ++lines;
  // At most one line a second over 2.5 s gives about three. The bounds leave one either way for
  // timing, and the failures not logged must appear as a number in a later line.
  EXPECT_GE(lines, 2u) << text;
  EXPECT_LE(lines, 4u) << text;
  EXPECT_NE(text.find(" more since the last such line)\n"), std::string::npos) << text;
}

TEST(HttpServerListenTest, PicksAPortWhenNoneIsGiven) {
  Server server([](ResponseWriter&, Request&) {});
  ASSERT_FALSE(server.listen(":"));
  EXPECT_NE(server.port(), 0);
}

TEST(HttpServerListenTest, ReportsWhyTheListenerCannotOpen) {
  // Stays alive to the end of the test and so keeps its port taken for the first case.
  Server holder([](ResponseWriter&, Request&) {});
  ASSERT_FALSE(holder.listen(":"));
  const std::string taken = ":" + std::to_string(holder.port());
  struct Case {
    std::string address;
    std::string error;
  };
  // The shapes refused: a number without a colon, an address of three parts, a host name instead
  // of an address, and an IPv6 address without brackets, where the colon before the port could not
  // be told from those of the address.
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {":abc", "listen tcp :abc: unknown port"},
      {":99999", "listen tcp :99999: invalid port"},
      {"8080", "listen tcp 8080: address must be \":\" followed by a port"},
      {"1.2.3:80", "listen tcp 1.2.3:80: invalid IP address"},
      {"localhost:80", "listen tcp localhost:80: invalid IP address"},
      {"::1:80", "listen tcp ::1:80: invalid IP address"},
      {"127.0.0.1:abc", "listen tcp 127.0.0.1:abc: unknown port"},
  };
  auto check = [](const Case& c) {
    Server server([](ResponseWriter&, Request&) {});
    Error err = server.listen(c.address);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    check(c);
  }
}

TEST(HttpServerListenTest, LooksUpPortTexts) {
  struct Case {
    const char* text;
    int port;  // -1: an error
    const char* error;
  };
  // An empty text gives 0, which lets the system pick. 65536 is one past the largest port. The
  // 21-digit number is ten times two to the 64th, which would wrap round to 0 in 64-bit arithmetic
  // and must not pass as a port. Signs and blanks are not part of a number here.
  const Case cases[] = {
      {"", 0, ""},
      {"8080", 8080, ""},
      {"65535", 65535, ""},
      {"http", 80, ""},
      {"65536", -1, "invalid port"},
      {"000080", 80, ""},
      {"184467440737095516160", -1, "invalid port"},
      {"abc", -1, "unknown port"},
      {"-1", -1, "unknown port"},
      {" 80", -1, "unknown port"},
      {"+80", -1, "unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // Starts at a value no case expects, so a lookup that succeeds without setting the port cannot
    // pass, not even where 0 is wanted.
    std::uint16_t port = 1;
    Error err = lookupPort(c.text, port);
    if (c.port < 0) {
      EXPECT_EQ(err.text(), c.error);
    } else {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace tessaly
