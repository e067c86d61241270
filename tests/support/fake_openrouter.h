#pragma once

// A fake OpenRouter chat-completions server on 127.0.0.1. Each request takes
// the next scripted reply (status, headers, body); once the script is used up,
// a streamed request gets the events the test puts on Events(), each written
// as soon as it is put there (closing the channel ends the body), and any
// other request the standing reply.

#include <httplib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "support/event_stream.h"
#include "support/loopback_server.h"

namespace vantor::testing {

class ScriptedChatServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers{};
  };
  struct Request {
    std::string path, body, auth;
  };

  // `streamed` tells from a request whether it asks for a streamed answer.
  explicit ScriptedChatServer(std::function<bool(const httplib::Request&)> streamed)
      : streamed_(std::move(streamed)) {
    server_.svr.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      bool scripted = false;
      base::ChannelPtr<std::string> events;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.path, req.body, req.get_header_value("Authorization")});
        scripted = !script_.empty();
        if (scripted) {
          reply = std::move(script_.front());
          script_.pop_front();
        } else {
          reply = standing_;
        }
        events = events_;
      }
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      if (scripted || !streamed_(req)) {
        res.set_content(reply.body, "application/json");
        return;
      }
      StreamEvents(res, events);
    });
    server_.Start();
  }
  ~ScriptedChatServer() { Events()->Close(); }

  // The next requests' replies, in order.
  void Script(Reply reply) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(reply));
  }
  // The reply once the script is used up.
  void SetStanding(Reply reply) {
    std::lock_guard lock(mu_);
    standing_ = std::move(reply);
  }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string URL(const std::string& path = "") const { return server_.URL(path); }
  base::ChannelPtr<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  const std::function<bool(const httplib::Request&)> streamed_;
  mutable std::mutex mu_;
  std::deque<Reply> script_;
  Reply standing_{200, R"({"id":"c1","model":"m","choices":[]})"};
  std::vector<Request> seen_;
  base::ChannelPtr<std::string> events_ = base::MakeChannel<std::string>(100);
  // Last: stopped first, before the state its handlers use goes away.
  LoopbackServer server_;
};

// OpenRouter: a request is streamed when its body says "stream": true; the
// chat path is "/api/v1/chat/completions" under URL().
class FakeOpenRouter : public ScriptedChatServer {
 public:
  FakeOpenRouter()
      : ScriptedChatServer([](const httplib::Request& req) {
          return req.body.find("\"stream\":true") != std::string::npos;
        }) {}
  // The base URL to configure (OPENROUTER_BASE_URL).
  std::string BaseURL() const { return URL("/api/v1"); }
};

}  // namespace vantor::testing
