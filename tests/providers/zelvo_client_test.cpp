// The Zelvo client: the base URL, the prompt and the native request, and the
// calls against a fake Zelvo server on 127.0.0.1 (one answer, and a stream of
// frames released line by line).

#include "providers/zelvo/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_zelvo.h"

namespace vantor::providers::zelvo {
namespace {

using namespace std::chrono_literals;
using base::JSON;
using testing::FakeZelvo;
using testing::ZelvoFrame;

// A conversation of one user message with every optional field unset. The model is set by default,
// yet the bodies expected below hold only the prompt: the model name is not part of the native
// request.
ChatRequest UserChat(const std::string& text, std::string model = "zelvo-large") {
  return {.Model = std::move(model), .Messages = {{"user", text}}};
}

TEST(ZelvoRequestTest, BaseURLNormalisation) {
  // One pass takes off one ending, so a result can still be shortened by another pass: the fourth
  // row's output is the second row's input.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://z:1/chat/stream", "http://z:1"},
      {"http://z:1/chat", "http://z:1"},
      {"http://z:1/", "http://z:1"},
      {"http://z:1/chat/", "http://z:1/chat"},  // only the slash goes
      {"http://127.0.0.1:38473", "http://127.0.0.1:38473"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeBaseURL(in), want) << in;
}

TEST(ZelvoRequestTest, PromptFromTheConversation) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::string system, text;
  };
  // Roles are matched after trimming and without regard to case, and an unknown one such as
  // "critic" becomes a "User" line. A single user message goes without a label, while a single
  // assistant message keeps its own.
  const std::vector<Case> cases = {
      {"system and one user line", {{"system", " be brief "}, {"user", " hi "}}, "be brief", "hi"},
      {"turns as lines",
       {{"User", "q"}, {" ASSISTANT ", "a"}, {"tool", "42"}, {"critic", "hm"}},
       "",
       "User: q\nAssistant: a\nTool: 42\nUser: hm"},
      {"blank messages dropped, systems joined",
       {{"system", "one"}, {"user", "  "}, {"system", "two"}, {"assistant", "only"}},
       "one\n\ntwo",
       "Assistant: only"},
  };
  for (const auto& c : cases) {
    const Prompt p = buildPrompt(c.messages);
    EXPECT_EQ(p.System, c.system) << c.name;
    EXPECT_EQ(p.Text, c.text) << c.name;
  }

  Prompt p;
  ChatRequest full = UserChat("hi");
  full.Messages.insert(full.Messages.begin(), {"system", "sys"});
  full.MaxTokens = 256;
  full.Temperature = 0.7;
  full.TopP = 0.9;
  full.EnableThinking = false;
  full.SessionID = "s1";
  // The whole body is compared as text, so the order of the keys counts too. A failed build turns
  // into "" and shows up as a mismatch.
  EXPECT_EQ(buildNativeRequest(full, p).value_or(""),
            R"({"prompt":"hi","system_prompt":"sys","max_new_tokens":256,"temperature":0.7,)"
            R"("top_p":0.9,"enable_thinking":false,"session_id":"s1"})");
  // Unset fields are left out, not sent as null or zero. `p` is the object the previous call was
  // given, and nothing of that call's system prompt may show up here.
  EXPECT_EQ(buildNativeRequest(UserChat("hi"), p).value_or(""), R"({"prompt":"hi"})");
  auto none = buildNativeRequest({.Messages = {{"system", "only rules"}}}, p);
  EXPECT_EQ(none ? "<built>" : none.error().Message(), "zelvo request has no user content");

  // The three results fit trimmed code points / 4 + 1 in integer division, with 0 for blank text:
  // 10 / 4 + 1 = 3 and 7 / 4 + 1 = 2.
  EXPECT_EQ(estimateTokens("  "), 0);
  EXPECT_EQ(estimateTokens("0123456789"), 3);
  EXPECT_EQ(estimateTokens(" ünïcödé "), 2);  // 7 code points (11 bytes would give 3)
}

// GoogleTest builds the fixture anew for each test, so scripted replies, recorded requests and
// queued responses do not leak from one test to the next.
class ZelvoClientTest : public ::testing::Test {
 protected:
  // The URL carries the streaming path on purpose: Chat must still reach /chat, which works only
  // if the client normalises its base URL.
  Client MakeClient(std::string key = "zk-test") const {
    return Client(fake_.URL("/chat/stream"), std::move(key), 5s);
  }

  FakeZelvo fake_;
  base::ChannelPtr<ChatResponse> out_ = base::MakeChannel<ChatResponse>(10);
};

TEST_F(ZelvoClientTest, ChatMapsTheAnswerAndEstimatesMissingCounts) {
  // Zero counts and an empty model stand for "not reported" here, which is what sends the client
  // to its fallbacks.
  fake_.Script({200, R"({"response":"hello","think":"hm","source":"zelvo-gpu","model":"",)"
                     R"("tokens_in":0,"prefill_tokens":0,"tokens_out":0,"tokens":4})"});
  Client client = MakeClient();
  auto r = client.Chat(nullptr, UserChat("0123456789"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The requested model wins over the reply's source, "zelvo-gpu", when the reply names no model.
  EXPECT_EQ(r->Model, "zelvo-large");
  ASSERT_EQ(r->Choices.size(), 1u);
  EXPECT_EQ(r->Choices[0].Message.Content, "hello");
  EXPECT_EQ(r->Choices[0].Message.Role, "assistant");
  EXPECT_EQ(r->Choices[0].FinishReason, "stop");
  EXPECT_EQ(r->Usage.PromptTokens, 3);  // estimated from the 10-character prompt
  // tokens_out is 0, so "tokens" supplies the count; the total is then 3 + 4.
  EXPECT_EQ(r->Usage.CompletionTokens, 4);
  EXPECT_EQ(r->Usage.TotalTokens, 7);
  EXPECT_EQ(r->Thinking, "hm");
  EXPECT_EQ(r->Source, "zelvo-gpu");
  const auto seen = fake_.Requests().at(0);
  EXPECT_EQ(seen.path, "/chat");
  EXPECT_EQ(seen.auth, "Bearer zk-test");
  EXPECT_EQ(seen.body, R"({"prompt":"0123456789"})");

  // The model falls back to the source, then to "zelvo".
  fake_.Script({200, R"({"response":"x","source":"src"})"});
  // A model of one space counts as none, just like the empty one below.
  EXPECT_EQ(client.Chat(nullptr, UserChat("x", " ")).value().Model, "src");
  fake_.Script({200, R"({"response":"x"})"});
  EXPECT_EQ(client.Chat(nullptr, UserChat("x", "")).value().Model, "zelvo");
}

TEST_F(ZelvoClientTest, ChatFailures) {
  Client client = MakeClient();
  struct Case {
    testing::ScriptedChatServer::Reply reply;
    std::string want;  // the error text, or a prefix ending in ": "
  };
  // An error field makes a failure even of a 200, and its text comes through without a prefix. For
  // the undecodable body only the client's own prefix is compared, since the rest is the parser's
  // wording.
  const std::vector<Case> cases = {
      {{503, "overloaded"}, "zelvo chat failed with status 503: overloaded"},
      {{200, R"({"error":"model not loaded"})"}, "model not loaded"},
      {{200, "<html>"}, "decode zelvo response: "},
  };
  for (const auto& c : cases) {
    fake_.Script(c.reply);
    auto r = client.Chat(nullptr, UserChat("x"));
    ASSERT_FALSE(r.has_value()) << c.want;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // The fake has kept the requests of the cases above, so the check is that their number does not
  // grow.
  const size_t before = fake_.Requests().size();
  EXPECT_FALSE(client.Chat(nullptr, {.Messages = {{"system", "s"}}}).has_value());
  EXPECT_EQ(fake_.Requests().size(), before) << "nothing to ask: no request";

  // "secret" and an empty key send no credential.
  for (const char* key : {"secret", ""}) {
    fake_.Script({200, R"({"response":"x"})"});
    ASSERT_TRUE(MakeClient(key).Chat(nullptr, UserChat("x")).has_value());
    EXPECT_EQ(fake_.Requests().back().auth, "") << key;
  }
}

TEST_F(ZelvoClientTest, StreamCarriesTheWholeTextSoFar) {
  Client client = MakeClient();
  // ChatStream returns only when the stream ends, so it runs on a thread of its own while this one
  // releases the frames. The future is declared after `client`, so its destructor, which waits for
  // the call, runs while the client still exists.
  auto run = std::async(std::launch::async,
                        [&] { return client.ChatStream(nullptr, UserChat("0123456789"), out_); });
  auto events = fake_.Events();
  events->Send("event: message\n");
  events->Send(ZelvoFrame(R"({"type":"think_token","think_token":"let me see"})"));
  events->Send(ZelvoFrame(R"({"type":"token","token":"Hel"})"));
  // Received while the stream is still open, which shows that text is passed on as it comes. The
  // think token caused no response of its own: its text arrives with the first one that has
  // content.
  auto first = out_->RecvFor(5s);
  ASSERT_EQ(first.state, base::RecvState::kValue);
  EXPECT_EQ(first.value->Choices.at(0).Message.Content, "Hel");
  EXPECT_EQ(first.value->Thinking, "let me see");
  EXPECT_EQ(first.value->Choices.at(0).FinishReason, "");
  // Neither a line that is not JSON nor a frame of another type ends the stream or produces a
  // response.
  events->Send("data: not json\n");
  events->Send(ZelvoFrame(R"({"type":"progress"})"));
  // The missing space after "data:" and the CRLF ending must both be accepted.
  events->Send("data:" + std::string(R"({"type":"token","token":"lo"})") + "\r\n");
  // With inputTokens at 0 the prompt count comes from prefillTokens, 9; with outputTokens at 0 the
  // completion count is estimated from the text.
  events->Send(
      ZelvoFrame(R"({"type":"done","meta":{"inputTokens":0,"prefillTokens":9,"outputTokens":0,)"
                 R"("model":"zl-7b"}})"));
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
  auto second = out_->RecvFor(1s);
  auto last = out_->RecvFor(1s);
  ASSERT_EQ(last.state, base::RecvState::kValue);
  EXPECT_EQ(second.value->Choices.at(0).Message.Content, "Hello");
  EXPECT_EQ(last.value->Choices.at(0).Message.Content, "Hello");
  EXPECT_EQ(last.value->Choices.at(0).FinishReason, "stop");
  EXPECT_EQ(last.value->Model, "zl-7b");
  EXPECT_EQ(last.value->Source, "zelvo");
  EXPECT_EQ(last.value->Usage.PromptTokens, 9);
  EXPECT_EQ(last.value->Usage.CompletionTokens, 2);  // "Hello": 5 / 4 + 1
  // Three responses in all: one for each text token and one for the done frame.
  EXPECT_EQ(out_->RecvFor(0ms).state, base::RecvState::kEmpty);
  EXPECT_EQ(fake_.Requests().at(0).path, "/chat/stream");
}

TEST(ZelvoStreamTest, Endings) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string error;              // empty: success
    std::vector<std::string> sent;  // contents put on the queue
  };
  // A bound small enough to go past; the client's own is common::kMaxLineSize.
  constexpr size_t kLine = 64 << 10;
  // 6 + 65536 + 10 = 65552 bytes before the newline, 16 over the limit.
  const std::string longLine = "data: " + std::string(kLine + 10, 'x') + "\n";
  // Each response repeats the whole text, so a normal ending shows the last content twice, while
  // an error sends no closing response. The last row's first line is 6 + 65530 = 65536 bytes: the
  // newline does not count towards the limit.
  const std::vector<Case> cases = {
      {"error frame",
       {ZelvoFrame(R"({"type":"token","token":"a"})"),
        ZelvoFrame(R"({"type":"error","error":"oom"})")},
       "oom",
       {"a"}},
      {"no done frame: a final response from the text so far",
       {ZelvoFrame(R"({"type":"token","token":"a"})"), "data: [DONE]\n",
        ZelvoFrame(R"({"type":"token","token":"never read"})")},
       "",
       {"a", "a"}},
      {"nothing at all", {"data: [DONE]\n"}, "", {}},
      {"an over-long line",
       {ZelvoFrame(R"({"type":"token","token":"a"})"), longLine},
       "read zelvo stream: stream line longer than 65536 bytes",
       {"a"}},
      {"a line of exactly the limit is read",
       {"data: " + std::string(kLine - 6, ' ') + "\n",
        ZelvoFrame(R"({"type":"token","token":"b"})")},
       "",
       {"b", "b"}},
  };
  for (const auto& c : cases) {
    FakeZelvo fake;
    // The whole body is queued and closed beforehand, so ChatStream can run on this thread.
    // Without the Close, rows that have no [DONE] would leave the client waiting for more.
    for (const auto& line : c.lines) fake.Events()->Send(line);
    fake.Events()->Close();
    auto out = base::MakeChannel<ChatResponse>(10);
    auto r = Client(fake.URL(), "", 5s, {.line = kLine}).ChatStream(nullptr, UserChat("x"), out);
    EXPECT_EQ(r ? "" : r.error().Message(), c.error) << c.name;
    // Closing lets the loop below take what is queued and then stop; an open channel would keep
    // Recv waiting.
    out->Close();
    std::vector<std::string> sent;
    while (auto got = out->Recv()) sent.push_back(got->Choices.at(0).Message.Content);
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

}  // namespace
}  // namespace vantor::providers::zelvo
