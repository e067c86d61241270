#include "bench/floor.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/scope_exit.h"
#include "httpclient/client.h"
#include "protocol/task_engine.h"
#include "protocol/transport_options.h"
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

// libcurl's global set-up, once for the process.
void initCurl() {
  static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialized != CURLE_OK) throw std::runtime_error("curl_global_init failed");
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }
size_t keep(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// One exchange on a new connection that is closed after it, as the node's
// Ollama client makes it. Returns an empty text or what went wrong.
std::string exchange(CURL* easy, curl_slist* headers, const std::string& url,
                     const std::string* body, std::string* answer = nullptr) {
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (answer != nullptr) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, answer);
  } else {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  }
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

// The floors' one stream to the engine: a ClientStream opened with the
// token, written with gRPC's synchronous API one message at a time under a
// lock, with a thread waiting in Read meanwhile, as any node needs for the
// tasks the engine pushes. The engine drops what it gets for tasks it does
// not know, which is all the floors send.
class FloorEngineStream {
 public:
  FloorEngineStream(const std::string& addr, const std::string& authToken)
      : stub_(::taskengine::TaskEngine::NewStub(protocol::Dial(addr))) {
    context_.AddMetadata("authorization", "Bearer " + authToken);
    stream_ = stub_->ClientStream(&context_);
    receiver_ = std::thread([this] {
      ::taskengine::ServerMessage msg;
      while (stream_->Read(&msg)) {
      }
      ended_.set_value();
    });
  }
  // Half-closes and lets the engine end the call, so that everything written
  // reaches it; cancels the call when the engine does not end it in time.
  ~FloorEngineStream() {
    stream_->WritesDone();
    if (ended_.get_future().wait_for(kEndWait) != std::future_status::ready) context_.TryCancel();
    receiver_.join();
    stream_->Finish();
  }
  FloorEngineStream(const FloorEngineStream&) = delete;
  FloorEngineStream& operator=(const FloorEngineStream&) = delete;

  bool Write(const ::taskengine::ClientMessage& msg) {
    std::lock_guard lock(mu_);
    return stream_->Write(msg);
  }

 private:
  std::unique_ptr<::taskengine::TaskEngine::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<
      grpc::ClientReaderWriter<::taskengine::ClientMessage, ::taskengine::ServerMessage>>
      stream_;
  std::mutex mu_;
  std::promise<void> ended_;
  std::thread receiver_;
  static constexpr std::chrono::seconds kEndWait{5};
};

// One streamed chat of the stream floor: libcurl hands the body over as it
// arrives; each complete line's "content" text is added to the answer, and the
// answer so far is written to the engine as one chunk.
struct FloorStream {
  std::string taskID;
  std::string pending;  // the body after the last line feed
  std::string answer;
  long chunks = 0;
  FloorEngineStream* engine = nullptr;
  bool writeFailed = false;

  void write(bool done) {
    ::taskengine::ClientMessage msg;
    auto* chunk = msg.mutable_result_chunk();
    chunk->set_task_id(taskID);
    if (done) {
      chunk->set_done(true);
    } else {
      chunk->set_content_chunk(answer);
    }
    if (!engine->Write(msg)) writeFailed = true;
    ++chunks;
  }

  // The text of the line's "content" member, escapes left as they are: the
  // simulator's tokens are plain words.
  void line(std::string_view l) {
    static constexpr std::string_view kKey = R"("content":")";
    const size_t at = l.find(kKey);
    if (at == std::string_view::npos) return;
    size_t end = at + kKey.size();
    while (end < l.size() && l[end] != '"') end += l[end] == '\\' ? 2 : 1;
    if (end == at + kKey.size()) return;  // no text: the done line
    answer.append(l.substr(at + kKey.size(), end - at - kKey.size()));
    write(false);
  }

  static size_t received(char* data, size_t size, size_t count, void* self) {
    auto& s = *static_cast<FloorStream*>(self);
    s.pending.append(data, size * count);
    size_t from = 0;
    for (size_t nl; (nl = s.pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      s.line(std::string_view(s.pending).substr(from, nl - from));
    }
    s.pending.erase(0, from);
    return size * count;
  }
};

}  // namespace

StreamFloorResult RunStreamFloor(StreamFloorReader reader, const std::string& baseURL,
                                 const std::string& model, const FloorEngine& engineLink,
                                 int streams, int tokens, int inFlight) {
  initCurl();
  const std::string chat = baseURL + "/api/chat";
  const std::string body = R"({"model":")" + model +
                           R"(","messages":[{"role":"user","content":"floor"}],"stream":true,)" +
                           R"("options":{"num_predict":)" + std::to_string(tokens) + "}}";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  const base::ScopeExit freeHeaders([headers] { curl_slist_free_all(headers); });

  StreamFloorResult result;
  std::mutex mu;
  std::atomic<int> next{0};
  std::unique_ptr<FloorEngineStream> engine;
  // Takes the next stream for `easy`, set up; false when all are taken.
  auto take = [&](CURL* easy, FloorStream& s) {
    const int n = next.fetch_add(1);
    if (n >= streams) return false;
    s = FloorStream{};
    s.taskID = "floor-" + std::to_string(n);
    s.engine = engine.get();
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, chat.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &FloorStream::received);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);
    return true;
  };
  // Ends a stream that libcurl finished with `rc`.
  auto finish = [&](CURL* easy, FloorStream& s, CURLcode rc) {
    std::string error;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
      error = curl_easy_strerror(rc);
    } else if (status != 200) {
      error = "status " + std::to_string(status);
    } else {
      s.write(true);
      if (s.writeFailed) error = "the engine stream broke";
    }
    std::lock_guard lock(mu);
    result.chunks += s.chunks;
    if (!error.empty() && result.failed++ == 0) result.firstFailure = std::move(error);
  };

  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = processCPUSeconds();
  // Opened inside the measurement: its threads are part of the cost.
  engine = std::make_unique<FloorEngineStream>(engineLink.addr, engineLink.authToken);
  if (reader == StreamFloorReader::kThreadPerStream) {
    std::vector<std::thread> pool;
    for (int t = 0; t < inFlight; ++t) {
      pool.emplace_back([&] {
        CURL* easy = curl_easy_init();
        for (FloorStream s; take(easy, s);) finish(easy, s, curl_easy_perform(easy));
        curl_easy_cleanup(easy);
      });
    }
    for (auto& th : pool) th.join();
  } else {
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> easies(static_cast<size_t>(inFlight));
    std::vector<FloorStream> running(easies.size());
    int active = 0;
    for (size_t i = 0; i < easies.size(); ++i) {
      easies[i] = curl_easy_init();
      if (take(easies[i], running[i])) {
        curl_easy_setopt(easies[i], CURLOPT_PRIVATE, &running[i]);
        curl_multi_add_handle(multi, easies[i]);
        ++active;
      }
    }
    while (active > 0) {
      int still = 0;
      curl_multi_perform(multi, &still);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* easy = m->easy_handle;
        const CURLcode rc = m->data.result;
        void* self = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &self);
        auto& s = *static_cast<FloorStream*>(self);
        curl_multi_remove_handle(multi, easy);
        --active;
        finish(easy, s, rc);
        if (take(easy, s)) {
          curl_easy_setopt(easy, CURLOPT_PRIVATE, &s);
          curl_multi_add_handle(multi, easy);
          ++active;
        }
      }
      if (active > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (CURL* easy : easies) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  result.cpuSeconds = processCPUSeconds() - cpu0;
  result.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

FloorResult RunHttpFloor(FloorClient client, const std::string& baseURL, const std::string& model,
                         int tasks, int threads, const FloorEngine& engineLink) {
  initCurl();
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
  std::unique_ptr<FloorEngineStream> engine;
  if (client == FloorClient::kLibcurlAndGrpc) {
    engine = std::make_unique<FloorEngineStream>(engineLink.addr, engineLink.authToken);
  }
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
      for (int n; (n = next.fetch_add(1)) < tasks;) {
        const std::string taskID = "floor-" + std::to_string(n);
        // The node's messages of a task: "pending" and "processing" once the
        // model is known to be there, the result after the chat.
        auto status = [&](const char* word) {
          ::taskengine::ClientMessage msg;
          msg.mutable_task_status_update()->set_task_id(taskID);
          msg.mutable_task_status_update()->set_status(word);
          return engine->Write(msg);
        };
        auto submit = [&](std::string answer) {
          ::taskengine::ClientMessage msg;
          msg.mutable_submit_result()->set_task_id(taskID);
          msg.mutable_submit_result()->set_result_data(std::move(answer));
          return engine->Write(msg);
        };
        const auto taskCtx = base::WithCancel(base::Context::Background());
        for (int i = 0; i < 3; ++i) {
          std::string error;
          if (client == FloorClient::kNodeClient) {
            if (i < 2) {
              const auto listCtx =
                  base::WithTimeout(taskCtx.first, providers::ollama::kModelListBound);
              error = nodeExchange(http, listCtx.first, "GET", tags, "");
              listCtx.second();
            } else {
              error = nodeExchange(http, taskCtx.first, "POST", chat, body);
            }
          } else if (i < 2) {
            error = exchange(easy, getHeaders, tags, nullptr);
            if (error.empty() && engine && i == 0 && !(status("pending") && status("processing")))
              error = "the engine stream broke";
          } else if (!engine) {
            error = exchange(easy, postHeaders, chat, &body);
          } else {
            std::string answer;
            error = exchange(easy, postHeaders, chat, &body, &answer);
            if (error.empty() && !submit(std::move(answer))) error = "the engine stream broke";
          }
          if (!error.empty()) {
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
      if (result.failed == 0 && failed > 0) result.firstFailure = firstFailure;
      result.failed += failed;
    });
  }
  for (auto& th : pool) th.join();
  result.cpuSeconds = processCPUSeconds() - cpu0;
  result.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace vantor::bench
