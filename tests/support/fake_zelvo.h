#pragma once

// A fake Zelvo server on 127.0.0.1: "/chat" answers with the scripted or
// standing reply, "/chat/stream" with a scripted reply or else the lines the
// test puts on Events(). See ScriptedChatServer.

#include <string>

#include "support/fake_openrouter.h"

namespace vantor::testing {

class FakeZelvo : public ScriptedChatServer {
 public:
  FakeZelvo()
      : ScriptedChatServer([](const httplib::Request& req) { return req.path == "/chat/stream"; }) {
  }
};

// One stream line of Zelvo: "data: <frame>\n".
inline std::string ZelvoFrame(const std::string& json) { return "data: " + json + "\n"; }

}  // namespace vantor::testing
