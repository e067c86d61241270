/*
 * Runs an HTTP server in the test process whose one handler copies each request, passes it to
 * Handle and writes back the answer returned. Handle picks the answer and records the request
 * under mu_, then waits on released_ while the test is holding answers. The setters and Requests
 * use the same mutex, so a test may call them while requests are being served.
 */
#include "support/fake_rest_engine.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "base/strings.h"
#include "support/loopback_server.h"

namespace vantor::testing {

std::optional<std::string> FakeRestEngine::Request::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (base::EqualFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

FakeRestEngine::FakeRestEngine() : server_(std::make_unique<httplib::Server>()) {
  server_->set_keep_alive_timeout(1);
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Request recorded;
    recorded.Method = req.method;
    recorded.Path = req.path;
    recorded.Body = req.body;
    for (const auto& [name, value] : req.headers) recorded.Headers.emplace_back(name, value);
    const Answer answer = Handle(std::move(recorded));
    res.status = answer.Status;
    // With an empty body only the status is set, and ContentType goes unused.
    if (!answer.Body.empty()) res.set_content(answer.Body, answer.ContentType);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);

  port_ = ServeOnLoopback(*server_, thread_);
  if (port_ <= 0) throw std::runtime_error("fake REST engine: cannot listen on 127.0.0.1");
}

// Held handlers are let go first, or shutdown would have to wait for their time limit.
FakeRestEngine::~FakeRestEngine() {
  ReleaseAnswers();
  server_->stop();
  thread_.join();
}

std::string FakeRestEngine::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeRestEngine::SetAnswer(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[{method, path}] = std::move(answer);
}

void FakeRestEngine::SetDefaultAnswer(Answer answer) {
  std::lock_guard lock(mu_);
  default_ = std::move(answer);
}

void FakeRestEngine::HoldAnswers() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void FakeRestEngine::ReleaseAnswers() {
  {
    std::lock_guard lock(mu_);
    holding_ = false;
  }
  released_.notify_all();
}

std::vector<FakeRestEngine::Request> FakeRestEngine::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

FakeRestEngine::Answer FakeRestEngine::Handle(Request request) {
  std::unique_lock lock(mu_);
  auto it = answers_.find({request.Method, request.Path});
  // Copied before the wait, which gives up the lock: a SetAnswer made during the hold affects
  // later requests, not this one.
  Answer answer = it != answers_.end() ? it->second : default_;
  requests_.push_back(std::move(request));
  // The request is already recorded, so a test can see it in Requests while its answer is held.
  // The result is ignored because the answer goes out even when the time runs out.
  released_.wait_for(lock, std::chrono::seconds(10), [this] { return !holding_; });
  return answer;
}

}  // namespace vantor::testing
