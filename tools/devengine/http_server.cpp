/*
 * Serves HTTP on a thread pool: the OpenAI-style front door for clients and the REST endpoints
 * through which nodes poll for tasks and return results. A front-door request is parsed, checked
 * and submitted to the broker as a task; the handler then waits on the task's condition variable,
 * or streams from it, until the task is finished. The waiting threads also enforce the deadlines,
 * by asking the broker to end an overdue task. The broker has to be shut down before Stop, or the
 * join waits for handlers whose tasks are still open.
 */
#include "devengine/http_server.h"

#include <sys/socket.h>

#include <httplib.h>

#include <charconv>

#include "base/format.h"
#include "base/log.h"
#include "devengine/openai.h"
#include "taskengineclient/task.h"

namespace vantor::devengine {

using base::JSON;

namespace {

constexpr const char* kJSON = "application/json";

void sendError(httplib::Response& res, int status, std::string_view code, std::string_view message,
               const std::optional<std::string>& param = std::nullopt) {
  res.status = status;
  res.set_content(openai::ErrorBody(message, openai::ErrorType(status), code, param), kJSON);
}

// When the value cannot be serialised, the caller's status is dropped and a 500 error object goes
// out. sendError builds its body without this function, so there is no recursion.
void sendJSON(httplib::Response& res, int status, const JSON& value) {
  auto text = base::MarshalJSON(value);
  if (!text) {
    sendError(res, 500, "internal_error", text.error().Message());
    return;
  }
  res.status = status;
  res.set_content(*text, kJSON);
}

// A missing result and text that does not parse both come back as nullopt, so callers cannot tell
// them apart.
std::optional<JSON> parseResult(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = base::ParseJSON(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The JSON form of a task for REST workers: the task record's members with
// "request_data" as an object, plus what the engine knows of its outcome.
JSON taskJSON(const ::taskengine::Task& view) {
  JSON out = taskengineclient::TaskToJSON(*taskengineclient::convertTask(view));
  if (view.has_result_data()) {
    // Stored text that does not parse becomes null; the member stays present, which still shows
    // that a result came in.
    auto parsed = base::ParseJSON(view.result_data());
    out["result_data"] = parsed ? *parsed : JSON(nullptr);
  }
  if (view.has_error_message()) out["error_message"] = view.error_message();
  if (view.has_client_id()) out["client_id"] = view.client_id();
  out["created_at"] = view.created_at();
  if (view.has_started_at()) out["started_at"] = view.started_at();
  if (view.has_completed_at()) out["completed_at"] = view.completed_at();
  return out;
}

// Per streamed request: what has been sent and when.
struct StreamState {
  TaskPtr task;
  openai::EventStream events;
  // The task's chunk counter when text was last picked up; a difference means there is new text.
  uint64_t seenChunks = 0;
  Clock::time_point lastWrite;
  // Set after the final event was written; the release callback reads it to tell a complete stream
  // from a broken one.
  bool ended = false;
};

}  // namespace

base::Result<std::pair<std::string, int>> SplitHostPort(const std::string& address) {
  // The last colon splits the address, so "[::1]:8080" gives "[::1]" and 8080. A colon at position
  // 0 means an empty host and is refused.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return std::unexpected(
        base::Error(fmt::format("address {} is not host:port", base::Quote(address))));
  }
  int port = -1;
  const char* first = address.data() + colon + 1;
  const char* last = address.data() + address.size();
  auto [ptr, ec] = std::from_chars(first, last, port);
  // from_chars accepts a numeric prefix, so ptr must have reached the end: "80x" stops early and
  // fails. An empty port gives an error code, "-1" parses but is negative, and "70000" is above
  // the range. Port 0 passes and asks for any free port.
  if (ec != std::errc() || ptr != last || port < 0 || port > 65535) {
    return std::unexpected(
        base::Error(fmt::format("address {} has no valid port", base::Quote(address))));
  }
  return std::pair{address.substr(0, colon), port};
}

HttpServer::HttpServer(Broker& broker, const Settings& settings)
    : broker_(broker), settings_(settings), server_(std::make_unique<httplib::Server>()) {}

HttpServer::~HttpServer() { Stop(); }

// Returns the bound port, which differs from the configured one when that is 0. Limits, routes and
// the error handler are set before the socket is bound and the accept loop starts, so no request
// meets a half-configured server.
base::Result<int> HttpServer::Start() {
  auto hostPort = SplitHostPort(settings_.httpAddress);
  if (!hostPort) return std::unexpected(hostPort.error());
  const auto [host, wanted] = *hostPort;

  // An open connection occupies a pool thread, and a handler blocks there until its task is
  // finished, so this number bounds how many connections are served at once. httplib owns the pool
  // and deletes it.
  const size_t threads = static_cast<size_t>(std::max(1, settings_.httpThreads));
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1000000);
  // The cast truncates to whole seconds, so a setting of 500 ms would become 0; the floor of 1
  // prevents that.
  server_->set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(settings_.timings.keepAlive).count()));
  // 64 << 20 is 67,108,864 bytes, or 64 MiB; httplib refuses a larger body.
  server_->set_payload_max_length(64 << 20);

  route("POST", "/v1/chat/completions",
        [this](const httplib::Request& req, httplib::Response& res) {
          handleTask(openai::kChatCompletion, req, res);
        });
  route("POST", "/v1/completions", [this](const httplib::Request& req, httplib::Response& res) {
    handleTask(openai::kCompletion, req, res);
  });
  route("POST", "/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
    handleTask(openai::kEmbedding, req, res);
  });
  route("GET", "/v1/models",
        [this](const httplib::Request&, httplib::Response& res) { handleModels(res); });
  // httplib decodes the path first, so an id with a slash ("org/model", sent
  // as "org%2Fmodel") is one id.
  route("GET", R"(/v1/models/(.+))",
        [this](const httplib::Request& req, httplib::Response& res) { handleModel(req, res); });

  route("POST", "/api/v1/clients/register",
        [this](const httplib::Request& req, httplib::Response& res) { handleRegister(req, res); });
  route("POST", "/api/v1/clients/tasks/get",
        [this](const httplib::Request& req, httplib::Response& res) { handleTakeTask(req, res); });
  // The group matches a single path segment and reaches the handler as matches[1].
  route("POST", R"(/api/v1/clients/tasks/([^/]+)/result)",
        [this](const httplib::Request& req, httplib::Response& res) { handleResult(req, res); });
  route("POST", R"(/api/v1/clients/([^/]+)/heartbeat)",
        [this](const httplib::Request& req, httplib::Response& res) { handleHeartbeat(req, res); });
  route("GET", R"(/api/v1/tasks/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res) { handleTaskView(req, res); });
  // httplib answers what no route serves with 404 and an empty body: a known
  // path becomes 405 with its methods in "Allow", and either gets an error
  // object. Answers that already carry a body keep it.
  server_->set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || res.is_chunked_content_provider_) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        if (res.status == 404) {
          // For example, DELETE on /v1/models matches the pattern of a GET route and is answered
          // with 405 and "Allow: GET, HEAD".
          if (const auto allowed = allowedMethods(req.path); !allowed.empty()) {
            std::string list;
            for (const auto& method : allowed) list += (list.empty() ? "" : ", ") + method;
            res.set_header("Allow", list);
            sendError(
                res, 405, "method_not_allowed",
                fmt::format("{} is not allowed on {}; allowed: {}", req.method, req.path, list));
            return httplib::Server::HandlerResponse::Handled;
          }
        }
        sendError(res, res.status, res.status == 404 ? "not_found" : "bad_request",
                  fmt::format("no route for {} {}", req.method, req.path));
        return httplib::Server::HandlerResponse::Handled;
      }));

  // httplib listens with a backlog of 5: clients that open many connections at
  // once (a benchmark, or every client reconnecting after a restart) overflow
  // it, and each connection dropped there waits a second or more for its SYN
  // to be sent again. The listening socket gets the system's maximum instead.
  int listenFd = -1;
  // httplib calls this when it creates the listening socket; the descriptor is kept so that listen
  // can be repeated on it below.
  server_->set_socket_options([&listenFd](int fd) {
    httplib::default_socket_options(fd);
    if (listenFd < 0) listenFd = fd;
  });
  int port = wanted;
  if (wanted == 0) {
    // Returns the port the system chose, or a negative value on failure, which the check below
    // treats like a failed fixed bind.
    port = server_->bind_to_any_port(host);
  } else if (!server_->bind_to_port(host, wanted)) {
    port = -1;
  }
  if (port <= 0) {
    return std::unexpected(base::Error(fmt::format("cannot listen on {}", settings_.httpAddress)));
  }
  // Calling listen again on a socket that already listens changes its backlog.
  if (listenFd >= 0) ::listen(listenFd, SOMAXCONN);
  // The callback above refers to the local listenFd, so it is replaced before Start returns.
  server_->set_socket_options(httplib::default_socket_options);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_->is_running()) std::this_thread::yield();
  return port;
}

void HttpServer::Stop() {
  // The thread exists only after a successful bind, so this does nothing on a server that never
  // listened or was already stopped.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

void HttpServer::route(const std::string& method, const std::string& pattern,
                       std::function<void(const httplib::Request&, httplib::Response&)> handler) {
  if (method == "GET") {
    server_->Get(pattern, std::move(handler));
  } else {
    server_->Post(pattern, std::move(handler));
  }
  // Kept beside httplib's own table for allowedMethods. The list is filled before the accept loop
  // starts and is read without a lock afterwards.
  routes_.emplace_back(std::regex(pattern), method);
}

std::vector<std::string> HttpServer::allowedMethods(const std::string& path) const {
  std::vector<std::string> methods;
  for (const auto& [pattern, method] : routes_) {
    if (!std::regex_match(path, pattern)) continue;
    if (std::find(methods.begin(), methods.end(), method) != methods.end()) continue;
    methods.push_back(method);
    if (method == "GET") methods.push_back("HEAD");  // httplib answers HEAD with the GET route
  }
  return methods;
}

// --- the front door ----------------------------------------------------------

void HttpServer::handleTask(std::string_view taskType, const httplib::Request& req,
                            httplib::Response& res) {
  auto body = base::ParseJSON(req.body);
  if (!body) {
    sendError(res, 400, "invalid_json", "invalid JSON body: " + body.error().Message());
    return;
  }
  auto checked = openai::CheckRequest(taskType, *body);
  if (!checked) {
    sendError(res, 400, "invalid_request", checked.error().message, checked.error().param);
    return;
  }
  // The broker gets the body text as the client sent it; the parsed form serves for checking and
  // for the options read from it.
  auto submitted = broker_.Submit(checked->model, std::string(taskType), req.body, checked->stream);
  if (auto* refusal = std::get_if<Refusal>(&submitted)) {
    sendError(res, refusal->status, refusal->code, refusal->message);
    return;
  }
  const TaskPtr task = std::get<TaskPtr>(std::move(submitted));
  if (checked->stream) {
    streamAnswer(task, checked->includeUsage, res);
    return;
  }
  awaitFinished(task);

  // The order of the checks matters: an end decided by the engine comes first, then the node's
  // error, then its result.
  std::unique_lock lock(task->mu);
  if (task->failStatus != 0) {
    sendError(res, task->failStatus, task->failCode, task->failMessage);
  } else if (task->errorMessage) {
    sendError(res, 502, "task_failed", *task->errorMessage);
  } else {
    const auto result = task->resultData;
    // Parsing and building can take long for a big result, so they work on the copy without the
    // lock. The id, model and creation time used there are fixed at creation and need no lock.
    lock.unlock();
    auto answer = openai::BuildResponse(taskType, task->id, task->model, task->createdAt,
                                        parseResult(result), checked->encoding);
    if (!answer) {
      sendError(res, 502, "invalid_result", "the node's result: " + answer.error().Message());
      return;
    }
    sendJSON(res, 200, *answer);
  }
}

// The caller holds the task's lock. The deadline moves with the task's state, so it must be
// computed again after a wait. With a queueTimeout of 30 s and a taskTimeout of 300 s, a task
// assigned after 20 s moves from a deadline of 30 s to one of 300 s, both counted from creation
// and not from assignment. Once a result is in, just the grace period for the end of the chunk
// stream remains.
Clock::time_point HttpServer::deadlineLocked(const EngineTask& task) const {
  const auto& t = settings_.timings;
  if (task.resultArrived) return task.resultAt + t.streamEndGrace;
  if (task.status == kQueued) return task.created + t.queueTimeout;
  return task.created + t.taskTimeout;
}

// Ends an overdue task according to the phase it is stuck in. Must be called without the task's
// lock: it takes that lock for a snapshot and lets go before calling the broker, because the
// broker's lock may not be taken while a task's lock is held. If the task finishes in between,
// Fail leaves it as it is.
void HttpServer::expire(const TaskPtr& task) {
  bool result = false;
  bool queued = false;
  {
    std::lock_guard lock(task->mu);
    if (task->finished) return;
    result = task->resultArrived;
    queued = task->status == kQueued;
  }
  const auto& t = settings_.timings;
  if (result) {
    broker_.FinishNow(task);
  } else if (queued) {
    broker_.Fail(task, 503, "no_node_available",
                 fmt::format("no node had room for the task within {}", t.queueTimeout));
  } else {
    broker_.Fail(task, 504, "timeout",
                 fmt::format("the task did not finish within {}", t.taskTimeout));
  }
}

void HttpServer::awaitFinished(const TaskPtr& task) {
  std::unique_lock lock(task->mu);
  while (!task->finished) {
    // The deadline is checked again after a time-out because the task may have been assigned or
    // received its result just as the wait ended, which moves the deadline. A notification simply
    // goes round the loop and waits for the new deadline.
    if (task->cv.wait_until(lock, deadlineLocked(*task)) == std::cv_status::timeout &&
        !task->finished && Clock::now() >= deadlineLocked(*task)) {
      // expire locks the same mutex, which is not recursive, so keeping it here would deadlock.
      lock.unlock();
      expire(task);
      lock.lock();
    }
  }
}

// The 499 cannot reach the client that left; what counts is that the view turns "failed", which
// makes a node still running the task stop. For a finished task this has no effect, so it may be
// called late or twice.
void HttpServer::clientGone(const TaskPtr& task) {
  broker_.Fail(task, 499, "client_gone", "the client closed the connection");
}

void HttpServer::streamAnswer(const TaskPtr& task, bool includeUsage, httplib::Response& res) {
  // Give the task a moment to fail before committing to a 200 event stream.
  {
    std::unique_lock lock(task->mu);
    const auto until = Clock::now() + settings_.timings.headWait;
    // Ends early on the first chunk or on the task's end. If headWait passes with neither, the
    // stream is opened anyway.
    task->cv.wait_until(lock, until, [&] { return task->finished || task->chunks > 0; });
    // Once the event stream is open its 200 can no longer be changed, and a failure has to travel
    // as an error event. A task that failed before its first chunk can still get a proper HTTP
    // status.
    if (task->finished && task->chunks == 0 && (task->failStatus != 0 || task->errorMessage)) {
      if (task->failStatus != 0) {
        sendError(res, task->failStatus, task->failCode, task->failMessage);
      } else {
        sendError(res, 502, "task_failed", *task->errorMessage);
      }
      return;
    }
  }

  // The provider and the release callback run after this method has returned, so both share
  // ownership of the state. seenChunks starts at 0, so chunks that came during the head wait are
  // sent on the first call.
  auto state = std::make_shared<StreamState>(StreamState{
      task,
      openai::EventStream(task->taskType, task->id, task->model, task->createdAt, includeUsage), 0,
      Clock::now(), false});
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, state](size_t, httplib::DataSink& sink) {
        // httplib calls this provider repeatedly until it signals done or returns false. A call
        // blocks until there is one thing to send: new text, the end of the task or a keep-alive.
        const auto probe = settings_.timings.probeInterval;
        std::string out;
        std::optional<std::string> cumulative;
        bool finished = false;
        std::optional<std::string> result;
        std::optional<std::string> failure;  // error event text
        {
          std::unique_lock lock(state->task->mu);
          auto& t = *state->task;
          for (;;) {
            // Checked before finished, so that the last text goes out before the closing events;
            // the end is then found on the next call. The text is cumulative, so if the counter
            // went from 3 to 6 since the last call, one update covers all three chunks.
            if (t.chunks != state->seenChunks) {
              state->seenChunks = t.chunks;
              cumulative = t.text;
              break;
            }
            if (t.finished) {
              finished = true;
              if (t.failStatus != 0) {
                failure = openai::EventStream::Error(t.failMessage, openai::ErrorType(t.failStatus),
                                                     t.failCode);
              } else if (t.errorMessage) {
                failure = openai::EventStream::Error(*t.errorMessage, "task_error", "task_failed");
              } else {
                result = t.resultData;
              }
              break;
            }
            const auto expiry = deadlineLocked(t);
            // Wakes for whichever comes first. With the last write at 0 s, a probe interval of 5 s
            // and an expiry at 12 s, it wakes at 5 s to send a keep-alive.
            const auto wake = std::min(expiry, state->lastWrite + probe);
            if (t.cv.wait_until(lock, wake) == std::cv_status::no_timeout) continue;
            const auto now = Clock::now();
            if (!t.finished && now >= expiry) {
              // expire takes the task's lock itself. The next round then finds the task finished
              // and picks up its failure or result.
              lock.unlock();
              expire(state->task);
              lock.lock();
              continue;
            }
            if (now >= state->lastWrite + probe) {
              // A line starting with a colon is a comment in an event stream and clients skip it.
              // Writing it makes a closed connection show up even while the node produces no text.
              out = ": keep-alive\n\n";
              break;
            }
          }
        }
        // Formatting and writing run without the task's lock, so a slow client does not block the
        // node's reports, which need that lock.
        if (cumulative) out = state->events.Update(*cumulative);
        if (finished) out = failure ? *failure : state->events.Finish(parseResult(result));
        // An empty piece is not written, because a zero-length chunk marks the end of a chunked
        // body. A failed write means the client has left, so the task is ended too.
        if (!out.empty() && !sink.write(out.data(), out.size())) {
          clientGone(state->task);
          return false;
        }
        state->lastWrite = Clock::now();
        if (finished) {
          state->ended = true;
          sink.done();
        }
        return true;
      },
      [this, state](bool success) {
        // Runs when httplib is done with the response, also when the connection broke between two
        // provider calls. A stream that did not reach its final event ends the task here, so that
        // no node keeps working for nobody.
        if (!success || !state->ended) clientGone(state->task);
      });
}

void HttpServer::handleModels(httplib::Response& res) {
  JSON data = JSON::array();
  for (const auto& model : broker_.Models()) data.push_back(openai::ModelObject(model));
  sendJSON(res, 200, JSON{{"object", "list"}, {"data", std::move(data)}});
}

// A model some connected node advertises, as in the list; OpenAI's 404 for
// any other.
void HttpServer::handleModel(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  const auto models = broker_.Models();
  if (std::find(models.begin(), models.end(), id) == models.end()) {
    sendError(res, 404, "model_not_found",
              fmt::format("the model {} is not served by any connected node", base::Quote(id)));
    return;
  }
  sendJSON(res, 200, openai::ModelObject(id));
}

// --- REST endpoints for workers ------------------------------------------------

bool HttpServer::bearerOK(const httplib::Request& req, httplib::Response& res) const {
  // On a mismatch the 401 is already written, so callers just return.
  if (BearerMatches(settings_.authToken, req.get_header_value("Authorization"))) return true;
  sendJSON(res, 401, JSON{{"error", "missing or invalid bearer token"}});
  return false;
}

// There is no bearer check here: the token comes in the body as "auth_token" and the broker
// decides on it.
void HttpServer::handleRegister(const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJSON(req.body);
  if (!body || !body->is_object()) {
    sendJSON(res, 400, JSON{{"error", "the request body must be a JSON object"}});
    return;
  }
  // A member that is missing or not a string reads as empty text.
  const auto text = [&](const char* key) {
    auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto caps = body->find("capabilities");
  auto reg =
      broker_.RegisterPullNode(text("name"), text("address"),
                               caps != body->end() ? *caps : JSON::object(), text("auth_token"));
  if (!reg) {
    sendJSON(res, 401, JSON{{"error", "invalid auth token"}});
    return;
  }
  sendJSON(res, 201, JSON{{"id", reg->id}, {"name", reg->name}, {"status", reg->status}});
}

void HttpServer::handleHeartbeat(const httplib::Request& req, httplib::Response& res) {
  if (!bearerOK(req, res)) return;
  if (!broker_.PullHeartbeat(req.matches[1])) {
    sendJSON(res, 404, JSON{{"error", "unknown client"}});
    return;
  }
  JSON answer{{"success", true}};
  if (settings_.parallelWorkersOverride) {
    answer["parallel_workers_override"] = *settings_.parallelWorkersOverride;
  }
  sendJSON(res, 200, answer);
}

void HttpServer::handleTakeTask(const httplib::Request& req, httplib::Response& res) {
  if (!bearerOK(req, res)) return;
  // A missing or unusable body, or a "max_wait" that is not a number, leaves the wait at 0, so the
  // node gets an answer without waiting.
  double wait = 0;
  if (auto body = base::ParseJSON(req.body); body && body->is_object()) {
    if (auto w = body->find("max_wait"); w != body->end() && w->is_number())
      wait = w->get<double>();
  }
  // "max_wait" is in seconds and may be fractional: 2.5 waits up to 2500 ms, and a negative value
  // counts as 0. The handler holds its pool thread for the whole wait.
  const auto task = broker_.TakePullTask(std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double>(std::max(0.0, wait))));
  if (!task) {
    res.status = 204;
    return;
  }
  sendJSON(res, 200, taskJSON(Broker::View(*task)));
}

void HttpServer::handleResult(const httplib::Request& req, httplib::Response& res) {
  if (!bearerOK(req, res)) return;
  auto body = base::ParseJSON(req.body);
  if (!body || !body->is_object()) {
    sendJSON(res, 400, JSON{{"error", "the request body must be a JSON object"}});
    return;
  }
  // A null "result_data" is treated like a missing one and leaves data absent; other values are
  // passed on as JSON text.
  std::optional<std::string> data;
  if (auto r = body->find("result_data"); r != body->end() && !r->is_null()) {
    if (auto text = base::MarshalJSON(*r)) data = *text;
  }
  std::optional<std::string> error;
  if (auto e = body->find("error_msg"); e != body->end() && e->is_string()) {
    error = e->get<std::string>();
  }
  if (!broker_.SubmitResult(req.matches[1], std::move(data), std::move(error))) {
    sendJSON(res, 404, JSON{{"error", "unknown task"}});
    return;
  }
  sendJSON(res, 200, JSON{{"success", true}});
}

void HttpServer::handleTaskView(const httplib::Request& req, httplib::Response& res) {
  if (!bearerOK(req, res)) return;
  auto task = broker_.Find(req.matches[1]);
  if (!task) {
    sendJSON(res, 404, JSON{{"error", "task not found"}});
    return;
  }
  // The same JSON a polling node gets when it takes a task, with the result or error added once
  // the task has one.
  sendJSON(res, 200, taskJSON(Broker::View(*task)));
}

}  // namespace vantor::devengine
