#pragma once

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "devengine/broker.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vantor::devengine {

// The engine's HTTP listener: the OpenAI-shaped front door for people
// (/v1/chat/completions, /v1/completions, /v1/embeddings, /v1/models,
// /v1/models/{id}) and the REST endpoints for workers that poll (/api/v1/...).
// A known path asked with a method it does not serve is answered 405 with
// the methods it does in "Allow"; an unknown path 404.
//
// Each front-door request becomes one task and its thread waits for the task's
// events (no polling). A streamed request is answered with Server-Sent Events.
// A client that goes away is noticed by a failed write: while a streamed answer
// has nothing new to send, an SSE comment goes out every probe interval. A
// non-streamed request has nothing to write until its result, so a client that
// leaves it is noticed only then.
class HttpServer {
 public:
  HttpServer(Broker& broker, const Settings& settings);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds to the configured address and starts serving; returns the port.
  base::Result<int> Start();
  void Stop();

 private:
  // Serves `pattern` (a regular expression of the whole path) for `method`,
  // GET or POST, and notes it for the Allow header.
  void route(const std::string& method, const std::string& pattern,
             std::function<void(const httplib::Request&, httplib::Response&)> handler);
  // The methods the routes serve on `path`, with HEAD beside GET; empty for
  // an unknown path.
  std::vector<std::string> allowedMethods(const std::string& path) const;

  void handleTask(std::string_view taskType, const httplib::Request& req, httplib::Response& res);
  void handleModels(httplib::Response& res);
  void handleModel(const httplib::Request& req, httplib::Response& res);
  void handleRegister(const httplib::Request& req, httplib::Response& res);
  void handleHeartbeat(const httplib::Request& req, httplib::Response& res);
  void handleTakeTask(const httplib::Request& req, httplib::Response& res);
  void handleResult(const httplib::Request& req, httplib::Response& res);
  void handleTaskView(const httplib::Request& req, httplib::Response& res);

  void streamAnswer(const TaskPtr& task, bool includeUsage, httplib::Response& res);
  // Waits until the task is finished, ending it when a deadline passes.
  void awaitFinished(const TaskPtr& task);
  // The next deadline of an unfinished task (task lock held) and what to do
  // when it passes.
  Clock::time_point deadlineLocked(const EngineTask& task) const;
  void expire(const TaskPtr& task);
  void clientGone(const TaskPtr& task);
  bool bearerOK(const httplib::Request& req, httplib::Response& res) const;

  Broker& broker_;
  const Settings& settings_;
  std::unique_ptr<httplib::Server> server_;
  // Each route's path pattern and method; written by Start before serving.
  std::vector<std::pair<std::regex, std::string>> routes_;
  std::thread thread_;
};

// Splits "host:port"; the port must be a number from 0 to 65535.
base::Result<std::pair<std::string, int>> SplitHostPort(const std::string& address);

}  // namespace vantor::devengine
