/*
 * Measures the CPU and wall time that the back-end HTTP traffic of Ollama chats costs on its own.
 * RunHttpFloor starts a pool of threads that claim tasks from a shared atomic counter; a task is
 * two reads of the model list and then one chat, made by plain libcurl or through the node's HTTP
 * client. Both ways return an empty text on success, so the loop treats their results alike. Each
 * thread counts its own failures and adds them to the shared result under a mutex when no task is
 * left.
 */
#include "bench/floor.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/context.h"
#include "httpclient/client.h"
#include "providers/ollama/client.h"

namespace vantor::bench {
namespace {

// The process's CPU, user and system: the client threads' and any that the
// node's client wakes (its deadline thread). Nothing else of the benchmark
// runs meanwhile.
double processCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// Reports the whole piece as taken, so that the transfer goes on; without a write function libcurl
// would print the body to stdout.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// One exchange on a new connection that is closed after it, as the node's
// Ollama client makes it. Returns an empty text or what went wrong.
std::string exchange(CURL* easy, curl_slist* headers, const std::string& url,
                     const std::string* body) {
  // The handle is shared by all exchanges of a thread. The reset drops the body and headers of the
  // one before, so that the model listing after a chat goes out as a GET again.
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (body != nullptr) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
  }
  if (const CURLcode rc = curl_easy_perform(easy); rc != CURLE_OK) return curl_easy_strerror(rc);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status == 200 ? std::string() : "status " + std::to_string(status);
}

// The same exchange through the node's client.
std::string nodeExchange(const httpclient::Client& http, const base::ContextPtr& ctx,
                         const std::string& method, const std::string& url,
                         const std::string& body) {
  auto req = httpclient::NewRequest(ctx, method, url, body);
  if (!req) return req.error().Message();
  if (!body.empty()) req->Header.emplace_back("Content-Type", "application/json");
  auto resp = http.Do(*req);
  if (!resp) return resp.error().Message();
  return resp->StatusCode == 200 ? std::string() : "status " + std::to_string(resp->StatusCode);
}

}  // namespace

FloorResult RunHttpFloor(FloorClient client, const std::string& baseURL, const std::string& model,
                         int tasks, int threads) {
  static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialized != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  const std::string tags = baseURL + "/api/tags", chat = baseURL + "/api/chat";
  // The chat the node sends for a one-message task, without options.
  const std::string body = R"({"model":")" + model +
                           R"(","messages":[{"role":"user","content":"floor"}],"stream":false})";

  FloorResult result;
  std::mutex mu;
  std::atomic<int> next{0};
  // As the node's Ollama client without OLLAMA_TIMEOUT: no time-out on the
  // client, the model listings bounded through their context.
  const httpclient::Client http({.DisableKeepAlives = true});
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = processCPUSeconds();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      CURL* easy = curl_easy_init();
      curl_slist* getHeaders = curl_slist_append(nullptr, "Connection: close");
      curl_slist* postHeaders = curl_slist_append(nullptr, "Connection: close");
      postHeaders = curl_slist_append(postHeaders, "Content-Type: application/json");
      postHeaders = curl_slist_append(postHeaders, "Expect:");
      int failed = 0;
      std::string firstFailure;
      // With 5 tasks and 2 threads the numbers 0 to 4 are run, and 5 and 6 each end a thread.
      while (next.fetch_add(1) < tasks) {
        const auto taskCtx = base::WithCancel(base::Context::Background());
        for (int i = 0; i < 3; ++i) {
          std::string error;
          if (client == FloorClient::kLibcurl) {
            error = i < 2 ? exchange(easy, getHeaders, tags, nullptr)
                          : exchange(easy, postHeaders, chat, &body);
          } else {
            if (i < 2) {
              const auto listCtx =
                  base::WithTimeout(taskCtx.first, providers::ollama::kModelListBound);
              error = nodeExchange(http, listCtx.first, "GET", tags, "");
              // Cancels the listing's context as soon as the answer is there instead of leaving it
              // until its deadline.
              listCtx.second();
            } else {
              error = nodeExchange(http, taskCtx.first, "POST", chat, body);
            }
          }
          if (!error.empty()) {
            // A failed exchange ends its task, so a task adds at most one to the count, and the
            // exchanges after it are not sent.
            if (failed++ == 0) firstFailure = std::move(error);
            break;
          }
        }
        taskCtx.second();
      }
      curl_slist_free_all(getHeaders);
      curl_slist_free_all(postHeaders);
      curl_easy_cleanup(easy);
      std::lock_guard lock(mu);
      // Tested before this thread's failures are added, so the text kept is that of the first
      // thread to get here with a failure.
      if (result.failed == 0 && failed > 0) result.firstFailure = firstFailure;
      result.failed += failed;
    });
  }
  for (auto& th : pool) th.join();
  // Read after the join, when the work of all threads is done; RUSAGE_SELF includes threads that
  // have ended.
  result.cpuSeconds = processCPUSeconds() - cpu0;
  result.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace vantor::bench
