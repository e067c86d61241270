#pragma once

// The node's HTTP/1.1 client (HTTPS included), built on libcurl.
//
//   httpclient::Client http({.Timeout = 30s, .DisableKeepAlives = true});
//   auto req = httpclient::NewRequest(ctx, "POST", url, body);
//   req->Header.emplace_back("Content-Type", "application/json");
//
//   // Buffered: status, headers and the whole body.
//   auto resp = http.Do(*req);
//
//   // Streamed: status and headers first, then the body as it arrives.
//   auto stream = http.Stream(*req);
//   char buf[4096];
//   for (;;) {
//     auto n = (*stream)->Read(buf, sizeof buf);   // blocks until some bytes came
//     if (!n) { /* failure, see below */ }
//     if (*n == 0) break;                           // end of the body
//     /* use buf[0, *n) */
//   }
//   (*stream)->Close();                             // also done by the destructor
//
// Streamed bodies are pulled by the consumer: the transfer advances only inside
// Read (and ReadAll), on the reading thread, so a consumer that stops reading
// holds back the sender through TCP flow control and leaves nothing running in
// the background; Close (or destroying the response) at any point ends the
// transfer and drops the connection when the body has not fully arrived.
//
// Time-out. A client's Timeout bounds the whole exchange from the call of
// Do/Stream to the last byte of the body, connection set-up included; once the
// whole body has arrived, what is still buffered can be read at leisure. Zero
// or less means no time-out.
//
// Cancellation. A request's context ends the exchange at once, also while a
// thread is blocked connecting, awaiting headers or in Read: the context's end
// wakes the transfer through libcurl's multi wake-up, no periodic polling is
// involved. Every Read after the context ended fails with the context's error.
//
// Connections. By default a finished exchange leaves its connection open for a
// later request of the same client. With DisableKeepAlives every request opens
// a connection of its own, sends "Connection: close" and closes it afterwards.
//
// Error texts (modelled on Go's net/http, so that callers can classify them by
// substring). Failures before the answer's headers name the method (first
// letter upper-case, the rest lower-case) and the URL (a password in it shown as
// "***"):
//   Post "http://127.0.0.1:1/api/chat": dial tcp 127.0.0.1:1: connect: connection refused
//   Get "http://nohost.invalid/x": dial tcp: lookup nohost.invalid: no such host
//   Post "<url>": context deadline exceeded (Client.Timeout exceeded while awaiting headers)
//   Post "<url>": context canceled                 (request context cancelled)
//   Post "<url>": context deadline exceeded        (request context's deadline)
//   Post "<url>": EOF                              (connection closed, no answer)
//   Post "<url>": read: connection reset by peer
//   Post "<url>": write: broken pipe
//   Get "<url>": unsupported protocol scheme "ftp"
//   Post "<url>": <libcurl's description>          (anything else, e.g. TLS)
// Failures while reading a body (Read, ReadAll and the body part of Do) are
// bare, as Go's body reads are:
//   context deadline exceeded (Client.Timeout exceeded while reading body)
//   context canceled / context deadline exceeded   (request context)
//   unexpected EOF                                 (body cut short)
//   read: connection reset by peer
//   http: read on closed response body             (Read after Close)
//   <libcurl's description>
// Every time-out text carries Error::DeadlineExceeded() as its cause, every
// context text the context's own error, "EOF" Error::EOFError(); Is() sees them.
//
// Nothing here logs; header values (credentials) never appear in error texts.
//
// Thread safety: a Client may be used by any number of threads at once; each
// exchange runs on its own libcurl handles. A StreamedResponse is read by one
// thread at a time; Close may come from any thread, also while another thread
// is blocked in Read (which then fails with "http: read on closed response
// body").

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace vantor::httpclient {

// Header fields in the order given or received. Lookups ignore case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (compared without regard to ASCII case).
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name);

// The URL as shown in error texts and logs: a password in its user
// information is replaced by "***".
std::string RedactURL(const std::string& url);

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;
  // Optional; its end aborts the exchange.
  base::ContextPtr Ctx;
};

// Builds a request after checking the method (an HTTP token) and the URL (an
// absolute http or https URL). Failures:
//   net/http: invalid method "<method>"
//   parse "<url>": <reason>
base::Result<Request> NewRequest(const base::ContextPtr& ctx, std::string method, std::string url,
                                 std::string body = {});

// A whole answer.
struct Response {
  int StatusCode = 0;
  Headers Header;
  std::string Body;
};

class StreamedResponse;

// How https URLs are secured. The defaults verify the server against the
// system's authorities and show no client certificate.
struct TLSOptions {
  // PEM authorities trusted in place of the system's; empty: the system's.
  std::string CAPEM;
  // PEM client certificate and its key, shown to a server that asks for one;
  // both or neither.
  std::string CertPEM;
  std::string KeyPEM;
  // The name expected in the server's certificate when it is not the URL's
  // host. The request is then addressed to this name (TLS server name and
  // Host header) while the connection goes to the URL's host and port.
  std::string ServerName;
};

struct ClientOptions {
  // Bound on a whole exchange, reading of the body included; <= 0: none.
  base::Duration Timeout{0};
  // Every request on a fresh connection, closed afterwards.
  bool DisableKeepAlives = false;
  TLSOptions TLS{};
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& Options() const { return options_; }

  // Sends the request and reads the whole answer. Any status is a success
  // here; judging it is the caller's business.
  base::Result<Response> Do(Request request) const;

  // Sends the request and returns once the answer's status and headers are
  // there; the body is read through the returned object. A failure after the
  // headers (a connection cut in the body) is reported by Read, after the body
  // bytes that arrived before it. The request's body is kept by the exchange
  // (moved in, not copied) until the answer goes away.
  base::Result<std::unique_ptr<StreamedResponse>> Stream(Request request) const;

  struct Shared;  // connection cache shared with outstanding responses

 private:
  ClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

// An answer whose body is read as it arrives.
class StreamedResponse {
 public:
  struct Transfer;
  explicit StreamedResponse(std::unique_ptr<Transfer> transfer);
  ~StreamedResponse();  // closes

  // An answer already in memory: its body is handed out piece by piece (one
  // Read never returns bytes of two pieces), then the end of the body, or
  // `endFailure` as a read failure. For the tests and fuzz targets of the
  // readers built on this class; no connection is involved.
  static std::unique_ptr<StreamedResponse> FromMemory(
      int status, Headers header, std::vector<std::string> pieces,
      std::optional<base::Error> endFailure = std::nullopt);
  StreamedResponse(const StreamedResponse&) = delete;
  StreamedResponse& operator=(const StreamedResponse&) = delete;

  int StatusCode() const { return status_; }
  const Headers& Header() const { return header_; }

  // Waits until at least one byte of the body is available, the body ends or
  // the exchange fails; copies up to `size` bytes into `buffer`. Returns the
  // number of bytes copied, 0 only at the end of the body (or when `size` is 0).
  base::Result<size_t> Read(char* buffer, size_t size);

  // Reads the rest of the body.
  base::Result<std::string> ReadAll();

  // Ends the exchange; bytes not yet read are dropped. Harmless when repeated.
  void Close();

 private:
  int status_ = 0;
  Headers header_;
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace vantor::httpclient
