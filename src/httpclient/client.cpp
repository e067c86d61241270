#include "httpclient/client.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/strings.h"

namespace vantor::httpclient {

using base::Error;
using base::Result;

namespace {

// Idle multi handles kept per client: as many as a node runs tasks at once by
// default, so that a busy node does not set up a new one per request (with
// keep-alive each also keeps its open connection).
constexpr size_t kMaxIdleConnectionSets = 64;
// Longest single wait inside the transfer loop when no deadline is nearer;
// libcurl shortens it for its own timers, wake-ups end it at once.
constexpr int kMaxPollMillis = 10000;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header line's optional white space: spaces and tabs around the name and
// the value, and the line end after the value.
std::string_view trimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// "POST" -> "Post", as Go names the operation of a failed request.
std::string opName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    op += i == 0 ? ((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c)
                 : base::LowerASCII(c);
  }
  return op;
}

std::string quotedText(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

// The C library's text for an errno value, first letter lower-cased as Go
// writes them ("connection refused").
std::string errnoText(long err) {
  char buf[256];
  const char* text = strerror_r(static_cast<int>(err), buf, sizeof buf);
  std::string out = text;
  if (!out.empty()) out[0] = base::LowerASCII(out[0]);
  return out;
}

struct ParsedURL {
  std::string scheme;
  std::string host;
  std::string port;
  // The password of the user information, as written and percent-decoded;
  // kept only to keep it out of error texts.
  std::string password;
  std::string passwordDecoded;
};

// Hosts that are never reached through a proxy: this machine. A proxy from
// the environment (http_proxy, HTTPS_PROXY, ALL_PROXY) is meant for the
// outside; a local back-end reached through it would be exposed to the proxy
// or not reached at all.
constexpr std::string_view kLoopbackHosts = "localhost,127.0.0.0/8,::1";

// libcurl's list of hosts reached directly: the environment's own list
// (no_proxy, else NO_PROXY, as libcurl reads them), plus the loopback hosts.
// libcurl takes "*" only as the whole list, so it stays alone.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  const std::string own = env == nullptr ? "" : std::string(base::TrimSpace(env));
  if (own == "*") return own;
  if (own.empty()) return std::string(kLoopbackHosts);
  return own + "," + std::string(kLoopbackHosts);
}

// `text` with every occurrence of `secret` replaced by "***".
void hideSecret(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
}

// Parses an absolute URL of any scheme; the error is libcurl's description.
Result<ParsedURL> parseURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::unexpected(Error("out of memory"));
  ParsedURL parsed;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    const auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
      char* value = nullptr;
      if (curl_url_get(u, which, &value, flags) == CURLUE_OK && value != nullptr) out = value;
      curl_free(value);
    };
    part(CURLUPART_SCHEME, 0, parsed.scheme);
    part(CURLUPART_HOST, 0, parsed.host);
    part(CURLUPART_PORT, CURLU_DEFAULT_PORT, parsed.port);
    part(CURLUPART_PASSWORD, 0, parsed.password);
    part(CURLUPART_PASSWORD, CURLU_URLDECODE, parsed.passwordDecoded);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return std::unexpected(Error(curl_url_strerror(rc)));
  for (char& c : parsed.scheme) c = base::LowerASCII(c);
  return parsed;
}

Error timeoutError(bool awaitingHeaders) {
  return Error(awaitingHeaders
                   ? "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"
                   : "context deadline exceeded (Client.Timeout exceeded while reading body)",
               Error::DeadlineExceeded());
}

Error closedBodyError() { return Error("http: read on closed response body"); }

}  // namespace

std::string RedactURL(const std::string& url) { return base::RedactURL(url); }

std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (base::EqualFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

Result<Request> NewRequest(const base::ContextPtr& ctx, std::string method, std::string url,
                           std::string body) {
  if (!validMethod(method)) {
    return std::unexpected(Error("net/http: invalid method " + quotedText(method)));
  }
  if (auto parsed = parseURL(url); !parsed) {
    return std::unexpected(
        Error("parse " + quotedText(RedactURL(url)) + ": " + parsed.error().Message()));
  }
  Request req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Body = std::move(body);
  req.Ctx = ctx;
  return req;
}

// ---- connection cache -------------------------------------------------------

// Every exchange runs on a multi handle of its own, driven by the thread that
// waits for it. A multi handle owns a connection cache; after a complete
// exchange it goes back to this pool, so that the next request of the client
// can reuse the open connection.
struct Client::Shared {
  std::mutex mu;
  std::vector<CURLM*> idle;

  ~Shared() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }

  CURLM* Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }

  void Release(CURLM* m, bool keep) {
    if (keep) {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdleConnectionSets) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

// ---- one exchange -----------------------------------------------------------

struct StreamedResponse::Transfer {
  std::shared_ptr<Client::Shared> shared;
  bool keepAlive = true;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* connectTo = nullptr;  // the server-name mapping, if any
  std::string addressedURL;         // the URL as sent, with the server name
  bool attached = false;

  std::string op;       // "Post"
  std::string urlText;  // for error texts
  std::string body;     // the request body, read by libcurl in place
  ParsedURL target;
  base::ContextPtr ctx;
  uint64_t ctxCallback = 0;
  std::optional<base::TimePoint> deadline;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The answer, filled by libcurl's callbacks on the driving thread.
  int blockStatus = 0;  // header block being received (redirects, 1xx)
  Headers blockHeader;
  bool headersDone = false;
  int status = 0;
  Headers header;
  std::string pending;  // body bytes received and not yet read
  size_t pendingOff = 0;

  bool finished = false;  // libcurl reported the end of the transfer
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;  // sticky once set

  std::mutex ioMu;     // held by whoever drives the transfer
  std::mutex closeMu;  // serialises Close
  std::atomic<bool> closing{false};
  bool closed = false;

  ~Transfer() { Release(); }

  bool HasPending() const { return pendingOff < pending.size(); }

  // An answer in memory (StreamedResponse::FromMemory): the pieces still to
  // hand out, and the failure after them.
  bool inMemory = false;
  std::deque<std::string> memoryPieces;
  std::optional<Error> memoryFailure;

  static size_t OnHeader(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * count;
    if (t->headersDone) return len;  // trailers
    const std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      t->blockStatus = 0;
      t->blockHeader.clear();
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + (line[i] - '0');
        }
        t->blockStatus = code;
      }
      return len;
    }
    const std::string_view trimmed = trimHeaderSpace(line);
    if (trimmed.empty()) {
      // End of a header block: the answer's, unless it is an interim answer or
      // a redirect that libcurl is going to follow.
      const bool interim = t->blockStatus < 200;
      const bool followed = t->blockStatus >= 300 && t->blockStatus < 400 &&
                            t->blockStatus != 304 &&
                            HeaderValue(t->blockHeader, "Location").has_value();
      if (!interim && !followed) t->AdoptHeaders();
      return len;
    }
    const size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return len;
    t->blockHeader.emplace_back(std::string(trimHeaderSpace(trimmed.substr(0, colon))),
                                std::string(trimHeaderSpace(trimmed.substr(colon + 1))));
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * count;
    if (!t->headersDone) t->AdoptHeaders();
    if (t->pendingOff == t->pending.size()) {
      t->pending.clear();
      t->pendingOff = 0;
    }
    t->pending.append(data, len);
    return len;
  }

  void AdoptHeaders() {
    if (headersDone) return;
    headersDone = true;
    status = blockStatus;
    header = std::move(blockHeader);
    blockHeader.clear();
    if (status == 0) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      status = static_cast<int>(code);
    }
  }

  Error Wrap(const Error& inner) const {
    return Error(op + " " + quotedText(urlText) + ": " + inner.Message(), inner);
  }

  // Records the end of the exchange; before the headers the text names the
  // request, afterwards it is bare.
  void Fail(const Error& inner) {
    if (failure) return;
    failure = headersDone ? inner : Wrap(inner);
  }

  std::string DialAddress() const {
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
    if (ip != nullptr && *ip != '\0' && port > 0) {
      std::string addr = ip;
      if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
      return addr + ":" + std::to_string(port);
    }
    return target.host + ":" + target.port;
  }

  // libcurl's description of a failure; some of them quote the URL, so the
  // password is hidden as in every other text.
  std::string CurlText(CURLcode code) const {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    hideSecret(text, target.password);
    hideSecret(text, target.passwordDecoded);
    return text;
  }

  // Translates a failed transfer into the texts documented in the header.
  Error TransportError(CURLcode code) const {
    long oserr = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &oserr);
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return timeoutError(!headersDone);
      case CURLE_COULDNT_RESOLVE_HOST:
        return Error("dial tcp: lookup " + target.host + ": no such host");
      case CURLE_COULDNT_CONNECT:
        return Error("dial tcp " + DialAddress() +
                     ": connect: " + (oserr != 0 ? errnoText(oserr) : CurlText(code)));
      case CURLE_GOT_NOTHING:
        return Error::EOFError();
      case CURLE_PARTIAL_FILE:
        return Error("unexpected EOF");
      case CURLE_RECV_ERROR:
        return Error("read: " + (oserr != 0 ? errnoText(oserr) : CurlText(code)));
      case CURLE_SEND_ERROR:
        return Error("write: " + (oserr != 0 ? errnoText(oserr) : CurlText(code)));
      default:
        return Error(CurlText(code));
    }
  }

  // Advances the transfer until `ready()` holds, the transfer has ended or
  // failed, or Close began. The caller holds ioMu.
  template <class Ready>
  void Pump(const Ready& ready) {
    for (;;) {
      if (ready() || finished || failure || closing) return;
      if (inMemory) {
        if (memoryPieces.empty()) {
          finished = true;
          if (memoryFailure) Fail(*memoryFailure);
          return;
        }
        pending.erase(0, pendingOff);
        pendingOff = 0;
        pending += memoryPieces.front();
        memoryPieces.pop_front();
        continue;
      }
      if (ctx && ctx->Done()) {
        Fail(*ctx->Err());
        return;
      }
      if (deadline && base::Clock::now() >= *deadline) {
        Fail(timeoutError(!headersDone));
        return;
      }
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        Fail(Error(curl_multi_strerror(mc)));
        return;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        finished = true;
        result = msg->data.result;
      }
      if (finished) {
        if (result != CURLE_OK) {
          Fail(TransportError(result));
        } else if (!headersDone) {
          AdoptHeaders();
        }
        return;
      }
      if (ready()) return;
      int waitMillis = kMaxPollMillis;
      if (deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now());
        waitMillis = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kMaxPollMillis));
      }
      curl_multi_poll(multi, nullptr, 0, waitMillis, nullptr);
    }
  }

  // Fails the exchange when the context has ended. The caller holds ioMu.
  bool CheckContext() {
    if (ctx && ctx->Done()) {
      Fail(*ctx->Err());
      return false;
    }
    return true;
  }

  // Releases every libcurl resource; a multi handle whose exchange completed
  // goes back to the pool with its open connection.
  void Release() {
    if (ctxCallback != 0) {
      ctx->RemoveCallback(ctxCallback);  // waits for a wake-up in progress
      ctxCallback = 0;
    }
    // A multi handle keeps the connection of a complete exchange for the next
    // one. Without keep-alive it holds no connection at all and is always
    // worth keeping: setting one up costs a socket pair and more.
    const bool reusable = !keepAlive || (finished && result == CURLE_OK && !failure);
    if (attached) {
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (headerList != nullptr) {
      curl_slist_free_all(headerList);
      headerList = nullptr;
    }
    if (connectTo != nullptr) {
      curl_slist_free_all(connectTo);
      connectTo = nullptr;
    }
    if (multi != nullptr) {
      shared->Release(multi, reusable);
      multi = nullptr;
    }
  }

  // ---- setting up an exchange (Client::Stream, in this order) ----

  // Refuses a request that cannot be sent: a bad method or URL, a scheme
  // other than http and https, or a context that has already ended.
  Result<void> Check(const Request& request) {
    if (!validMethod(request.Method)) {
      return std::unexpected(Error("net/http: invalid method " + quotedText(request.Method)));
    }
    auto parsed = parseURL(request.URL);
    if (!parsed) return std::unexpected(Wrap(parsed.error()));
    target = std::move(*parsed);
    if (target.scheme != "http" && target.scheme != "https") {
      return std::unexpected(
          Wrap(Error("unsupported protocol scheme " + quotedText(target.scheme))));
    }
    if (ctx && ctx->Done()) return std::unexpected(Wrap(*ctx->Err()));
    return base::Ok();
  }

  // Makes the libcurl handles and sets them up for `request`.
  Result<void> Configure(Request& request, const ClientOptions& options) {
    multi = shared->Acquire();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) {
      return std::unexpected(Wrap(Error("failed to initialise libcurl")));
    }
    SetTransportOptions(request, options);
    const bool sendsBody = SetMethodAndBody(request);
    SetHeaderLines(request, options, sendsBody);
    return base::Ok();
  }

  void SetTransportOptions(const Request& request, const ClientOptions& options) {
    curl_easy_setopt(easy, CURLOPT_URL, request.URL.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxyList().c_str());
    if (deadline) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(options.Timeout).count();
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    }
    if (options.DisableKeepAlives) {
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    }
    SetTLSOptions(request, options.TLS);
  }

  void SetTLSOptions(const Request& request, const TLSOptions& tls) {
    const auto setBlob = [&](CURLoption option, const std::string& pem) {
      curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, option, &blob);
    };
    if (!tls.CAPEM.empty()) {
      setBlob(CURLOPT_CAINFO_BLOB, tls.CAPEM);
      // Only the given authorities: no directory of the system's beside them.
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (!tls.CertPEM.empty()) {
      setBlob(CURLOPT_SSLCERT_BLOB, tls.CertPEM);
      curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
      setBlob(CURLOPT_SSLKEY_BLOB, tls.KeyPEM);
      curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!tls.ServerName.empty() && target.scheme == "https") AddressToServerName(request, tls);
  }

  // Sends the request to the server name, connecting to the URL's host:
  // libcurl then checks the certificate for that name and sends it as SNI
  // and Host.
  void AddressToServerName(const Request& request, const TLSOptions& tls) {
    CURLU* u = curl_url();
    if (u == nullptr) return;
    char* rewritten = nullptr;
    if (curl_url_set(u, CURLUPART_URL, request.URL.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_HOST, tls.ServerName.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &rewritten, 0) == CURLUE_OK) {
      addressedURL = rewritten;
      curl_easy_setopt(easy, CURLOPT_URL, addressedURL.c_str());
      const std::string mapping =
          tls.ServerName + ":" + target.port + ":" + target.host + ":" + target.port;
      connectTo = curl_slist_append(connectTo, mapping.c_str());
      curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
    }
    curl_free(rewritten);
    curl_url_cleanup(u);
  }

  // Returns whether the request carries a body.
  bool SetMethodAndBody(Request& request) {
    const bool sendsBody =
        !(request.Method == "GET" && request.Body.empty()) && request.Method != "HEAD";
    if (request.Method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (!sendsBody) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      // The exchange owns the body; libcurl reads it in place.
      body = std::move(request.Body);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      if (request.Method != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
      }
    }
    return sendsBody;
  }

  void SetHeaderLines(const Request& request, const ClientOptions& options, bool sendsBody) {
    const auto addHeader = [&](const std::string& line) {
      headerList = curl_slist_append(headerList, line.c_str());
    };
    for (const auto& [name, value] : request.Header) {
      addHeader(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl's own defaults that Go's client does not have: a form content type
    // on bodies and "Expect: 100-continue" on larger ones.
    if (sendsBody && !HeaderValue(request.Header, "Content-Type")) addHeader("Content-Type:");
    if (!HeaderValue(request.Header, "Expect")) addHeader("Expect:");
    if (options.DisableKeepAlives && !HeaderValue(request.Header, "Connection")) {
      addHeader("Connection: close");
    }
    if (!HeaderValue(request.Header, "User-Agent")) {
      curl_easy_setopt(easy, CURLOPT_USERAGENT, "vantor-node");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
  }

  // Hands the exchange to its multi handle; the context's end wakes the
  // transfer from then on.
  Result<void> Start() {
    if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
      return std::unexpected(Wrap(Error(curl_multi_strerror(mc))));
    }
    attached = true;
    if (ctx) {
      CURLM* m = multi;
      ctxCallback = ctx->OnDone([m] { curl_multi_wakeup(m); });
    }
    return base::Ok();
  }

  // Drives the exchange until the answer's headers are in.
  Result<void> AwaitHeaders() {
    std::lock_guard lock(ioMu);
    Pump([&] { return headersDone; });
    // A failure after the headers belongs to the body: the answer is returned,
    // and its reader gets the bytes that did arrive and then that failure. (The
    // headers, the first body bytes and a cut connection can come in one read.)
    if (failure && !headersDone) return std::unexpected(*failure);
    return base::Ok();
  }
};

// ---- client -----------------------------------------------------------------

Client::Client(ClientOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  globalInit();
}

Client::~Client() = default;

Result<Response> Client::Do(Request request) const {
  auto stream = Stream(std::move(request));
  if (!stream) return std::unexpected(stream.error());
  auto body = (*stream)->ReadAll();
  if (!body) return std::unexpected(body.error());
  Response resp;
  resp.StatusCode = (*stream)->StatusCode();
  resp.Header = (*stream)->Header();
  resp.Body = std::move(*body);
  return resp;
}

Result<std::unique_ptr<StreamedResponse>> Client::Stream(Request request) const {
  auto t = std::make_unique<StreamedResponse::Transfer>();
  t->shared = shared_;
  t->keepAlive = !options_.DisableKeepAlives;
  t->op = opName(request.Method);
  t->urlText = RedactURL(request.URL);
  t->ctx = request.Ctx;
  if (auto checked = t->Check(request); !checked) return std::unexpected(checked.error());
  if (options_.Timeout > base::Duration::zero()) {
    t->deadline = base::Clock::now() + options_.Timeout;
  }
  if (auto configured = t->Configure(request, options_); !configured) {
    return std::unexpected(configured.error());
  }
  if (auto started = t->Start(); !started) return std::unexpected(started.error());
  if (auto answered = t->AwaitHeaders(); !answered) return std::unexpected(answered.error());
  return std::make_unique<StreamedResponse>(std::move(t));
}

// ---- streamed answer ----------------------------------------------------------

StreamedResponse::StreamedResponse(std::unique_ptr<Transfer> transfer)
    : status_(transfer->status), header_(transfer->header), transfer_(std::move(transfer)) {}

StreamedResponse::~StreamedResponse() { Close(); }

std::unique_ptr<StreamedResponse> StreamedResponse::FromMemory(int status, Headers header,
                                                               std::vector<std::string> pieces,
                                                               std::optional<Error> endFailure) {
  auto t = std::make_unique<Transfer>();
  t->inMemory = true;
  t->headersDone = true;
  t->status = status;
  t->header = std::move(header);
  for (auto& p : pieces) {
    if (!p.empty()) t->memoryPieces.push_back(std::move(p));
  }
  t->memoryFailure = std::move(endFailure);
  return std::make_unique<StreamedResponse>(std::move(t));
}

Result<size_t> StreamedResponse::Read(char* buffer, size_t size) {
  Transfer& t = *transfer_;
  std::lock_guard lock(t.ioMu);
  if (t.closing) return std::unexpected(closedBodyError());
  if (size == 0) return 0;
  if (!t.CheckContext()) return std::unexpected(*t.failure);
  t.Pump([&] { return t.HasPending(); });
  if (t.closing) return std::unexpected(closedBodyError());
  if (t.HasPending()) {
    const size_t n = std::min(size, t.pending.size() - t.pendingOff);
    std::memcpy(buffer, t.pending.data() + t.pendingOff, n);
    t.pendingOff += n;
    return n;
  }
  if (t.failure) return std::unexpected(*t.failure);
  return 0;
}

Result<std::string> StreamedResponse::ReadAll() {
  Transfer& t = *transfer_;
  std::lock_guard lock(t.ioMu);
  if (t.closing) return std::unexpected(closedBodyError());
  if (!t.CheckContext()) return std::unexpected(*t.failure);
  t.Pump([] { return false; });
  if (t.closing) return std::unexpected(closedBodyError());
  if (t.failure) return std::unexpected(*t.failure);
  std::string out = t.pending.substr(t.pendingOff);
  t.pending.clear();
  t.pendingOff = 0;
  return out;
}

void StreamedResponse::Close() {
  if (!transfer_) return;
  Transfer& t = *transfer_;
  std::lock_guard closeLock(t.closeMu);
  if (t.closed) return;
  t.closing = true;
  if (t.multi != nullptr) curl_multi_wakeup(t.multi);  // ends a Read blocked elsewhere
  std::lock_guard ioLock(t.ioMu);
  t.Release();
  t.closed = true;
}

}  // namespace vantor::httpclient
