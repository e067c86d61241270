#pragma once

// A fake OpenAI-compatible chat-completions server on 127.0.0.1 whose
// streamed answers are released event by event by the test.

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "support/event_stream.h"
#include "support/loopback_server.h"

namespace vantor::testing {

// What the server saw of one request.
struct Seen {
  std::string path, body, auth;
  int remotePort = 0;
};

// A chat-completions server: a streamed request is answered with the events
// the test puts on Events() (each written as soon as it is put there; closing
// the channel ends the body), any other request with the reply for its path.
class FakeOpenAI {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  FakeOpenAI() {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      const bool streamed = req.body.find("\"stream\":true") != std::string::npos;
      Reply reply;
      base::ChannelPtr<std::string> events;
      {
        std::lock_guard lock(mu_);
        events = events_;
        seen_.push_back(
            {req.path, req.body, req.get_header_value("Authorization"), req.remote_port});
        auto it = replies_.find(req.path);
        reply = it == replies_.end() ? Reply{404, "no such path"} : it->second;
      }
      if (!streamed || reply.status != 200) {
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
        return;
      }
      StreamEvents(res, events);
    };
    server_.svr.Post(R"(/.*)", handle);
    server_.Start();
    SetReply("/v1/chat/completions", 200, R"({"id":"c1","model":"m","choices":[]})");
  }
  ~FakeOpenAI() { Events()->Close(); }

  void SetReply(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    replies_[path] = {status, std::move(body)};
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string URL(const std::string& path = "") const { return server_.URL(path); }

  // The events of the streamed answers; a request takes the queue current
  // when it arrives.
  base::ChannelPtr<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // A fresh queue for the next streamed answer (after the last one's ended).
  void ResetEvents() {
    std::lock_guard lock(mu_);
    events_ = base::MakeChannel<std::string>(100);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, Reply> replies_;
  base::ChannelPtr<std::string> events_ = base::MakeChannel<std::string>(100);
  // Last: stopped first, before the state its handlers use goes away.
  LoopbackServer server_;
};

}  // namespace vantor::testing
