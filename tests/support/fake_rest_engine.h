#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}  // namespace httplib

namespace vantor::testing {

// The task engine's REST endpoints for tests: an HTTP server on 127.0.0.1 and
// an ephemeral port, in the test process. It records every request and answers
// each from a table keyed by method and exact path; requests without an entry
// get the default answer (initially 404 "404 page not found").
class FakeRestEngine {
 public:
  struct Answer {
    int Status = 200;
    std::string Body;
    std::string ContentType = "application/json";
  };

  struct Request {
    std::string Method;
    std::string Path;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    // The first value of a header (name compared without regard to case).
    std::optional<std::string> Header(std::string_view name) const;
  };

  // Starts listening at once.
  FakeRestEngine();
  ~FakeRestEngine();
  FakeRestEngine(const FakeRestEngine&) = delete;
  FakeRestEngine& operator=(const FakeRestEngine&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string BaseURL() const;

  void SetAnswer(const std::string& method, const std::string& path, Answer answer);
  void SetDefaultAnswer(Answer answer);

  // While held, requests are recorded but their answers wait (at most 10 s)
  // until ReleaseAnswers; the destructor releases them too.
  void HoldAnswers();
  void ReleaseAnswers();

  // Requests received so far, in order of arrival. A request is recorded
  // before it is answered.
  std::vector<Request> Requests() const;

 private:
  Answer Handle(Request request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Answer> answers_;
  Answer default_{404, "404 page not found", "text/plain; charset=utf-8"};
  std::vector<Request> requests_;
  std::condition_variable released_;
  bool holding_ = false;
};

}  // namespace vantor::testing
