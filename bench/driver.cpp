/*
 * Sends a list of HTTP POSTs from one thread over libcurl's multi interface and records how each
 * one went. Run opens one easy handle per slot, and the slots take the exchanges in list order:
 * when a transfer ends, its result goes into its exchange and the next one starts on the same
 * handle. Body bytes arrive through onBody, which libcurl calls on the thread that drives the
 * loop, so the exchanges need no lock. The list must not be resized during a run, because libcurl
 * holds pointers to its elements.
 */
#include "bench/driver.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "bench/process.h"

namespace vantor::bench {

namespace {

// How long one wait for socket activity lasts before the interrupt flag is
// looked at again.
constexpr int kPollMs = 100;

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t n = size * count;
  exchange->responseBytes += n;
  if (exchange->bodyHead.size() < kBodyEnds) {
    exchange->bodyHead.append(data, std::min(n, kBodyEnds - exchange->bodyHead.size()));
  }
  exchange->bodyTail.append(data, n);
  // Cutting only beyond twice kBodyEnds saves an erase on every small piece. With kBodyEnds at 512
  // the tail may stand at up to 1024 bytes, and a piece that takes it past that leaves the last
  // 512.
  if (exchange->bodyTail.size() > 2 * kBodyEnds) {
    exchange->bodyTail.erase(0, exchange->bodyTail.size() - kBodyEnds);
  }
  if (exchange->tracker) exchange->tracker->Feed(std::string_view(data, n), WallMicros());
  // Any other count than the one received would make libcurl abort the transfer with a write
  // error.
  return n;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Run(std::vector<Exchange>& exchanges, int inFlight) {
  static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialized != CURLE_OK) throw std::runtime_error("curl_global_init failed");

  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(inFlight) * 2);
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  // An empty Expect header keeps libcurl from announcing a larger body with "Expect: 100-continue"
  // and waiting for the go-ahead, which would distort the times.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  // One easy handle per slot; a slot takes the next exchange when its own ends.
  std::vector<std::unique_ptr<CURL, EasyDeleter>> slots;
  std::vector<size_t> slotExchange;
  size_t next = 0;
  int active = 0;

  auto start = [&](size_t slot) {
    Exchange& x = exchanges[next];
    CURL* easy = slots[slot].get();
    curl_easy_setopt(easy, CURLOPT_URL, x.url.c_str());
    // libcurl keeps this pointer and copies nothing, so the body must stay unchanged until the
    // transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, x.body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(x.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(kExchangeTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(slot));
    if (x.stream) x.tracker.emplace(*x.stream);
    slotExchange[slot] = next++;
    x.started = std::chrono::steady_clock::now();
    curl_multi_add_handle(multi.get(), easy);
    ++active;
  };

  for (int i = 0; i < inFlight && next < exchanges.size(); ++i) {
    slots.emplace_back(curl_easy_init());
    slotExchange.push_back(0);
    start(slots.size() - 1);
  }

  while (active > 0) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      const auto slot = reinterpret_cast<size_t>(priv);
      Exchange& x = exchanges[slotExchange[slot]];
      x.ended = std::chrono::steady_clock::now();
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &x.status);
      if (msg->data.result != CURLE_OK) x.error = curl_easy_strerror(msg->data.result);
      // Removing the handle invalidates msg, so status and result are read before. The handle must
      // also have left the multi handle before start adds it again.
      CURL* easy = msg->easy_handle;
      curl_multi_remove_handle(multi.get(), easy);
      --active;
      if (next < exchanges.size()) start(slot);
    }
    if (active == 0) break;
    if (gInterrupted) throw Interrupted();
    curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
  }
  // Handles go before the multi handle that holds their connections.
  slots.clear();
}

}  // namespace vantor::bench
