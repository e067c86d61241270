// The OpenAI-compatible client against a fake chat-completions server on
// 127.0.0.1 that streams its events one at a time, as the test releases them.

#include "providers/openai/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "support/fake_openai.h"
#include "support/refused_port.h"

namespace vantor::providers::openai {
namespace {

using namespace std::chrono_literals;
using base::JSON;
using testing::FakeOpenAI;
using testing::kCutConnection;
using Reply = testing::FakeOpenAI::Reply;

// The blank line ends the event, so one call yields one complete server-sent event.
std::string Data(const std::string& json) { return "data: " + json + "\n\n"; }

// A stream chunk whose first choice carries `delta`.
std::string Delta(const std::string& delta, const std::string& extra = "") {
  // `extra` lands inside the choice object right after the delta, so it has to start with its own
  // comma: Delta("{}", R"(,"finish_reason":"stop")") gives
  // {"index":0,"delta":{},"finish_reason":"stop"}.
  return Data(R"({"model":"m1","choices":[{"index":0,"delta":)" + delta + extra + "}]}");
}

// The request names model "m" while the stream chunks name "m1", so a check for "m1" proves that
// the model came from the server and not from the request.
ChatRequest UserChat(const std::string& text) {
  return {.Model = "m", .Messages = {{.Role = "user", .Content = text}}};
}

// A success turns into a visible marker, so a test that expects an error fails with a readable
// comparison instead of reading the error of a result that has none.
template <class R>
std::string ErrText(const R& r) {
  return r ? "<success>" : r.error().Message();
}

// The next snapshot, or none when it does not come within 5 s.
std::optional<ChatResponse> Next(const base::ChannelPtr<ChatResponse>& out) {
  // A time-out and any other state without a value both come back as nullopt, so callers assert on
  // the optional before they dereference it.
  auto r = out->RecvFor(5s);
  if (r.state != base::RecvState::kValue) return std::nullopt;
  return std::move(r.value);
}

// at(0) throws when the answer has no choices, which fails the test instead of reading past the
// end. The reference points into `r` and is valid only as long as `r` is.
const ChatMessage& MessageOf(const ChatResponse& r) { return r.Choices.at(0).Message; }

// GoogleTest builds a new fixture for each TEST_F, so the server's replies, its recorded requests
// and the channel start fresh in each test.
class OpenAIClientTest : public ::testing::Test {
 protected:
  Client MakeClient(std::string key = "", base::Duration timeout = 5s) const {
    return Client(fake_.URL(), std::move(key), timeout);
  }

  // Runs ChatStream on its own thread.
  std::future<base::Result<void>> StartStream(const Client& client,
                                              base::ContextPtr ctx = nullptr) {
    // The client is captured by reference and must outlive the future, while the context and
    // channel pointers are copied. A future from std::async waits for its task when destroyed, so
    // declaring the client before the future keeps it alive even when an assertion leaves the test
    // early.
    return std::async(std::launch::async, [&client, ctx, out = out_] {
      return client.ChatStream(ctx, UserChat("x"), out);
    });
  }

  // Puts one event on the wire.
  void Send(const std::string& event) { ASSERT_TRUE(fake_.Events()->Send(event)); }

  FakeOpenAI fake_;
  // Room for ten snapshots lets a test call ChatStream on its own thread and read the channel
  // afterwards. A test that leaves more than that unread would block the call, because a full
  // channel makes the stream wait.
  base::ChannelPtr<ChatResponse> out_ = base::MakeChannel<ChatResponse>(10);
};

// ---- JSON forms ---------------------------------------------------------------

TEST(OpenAIRecordsTest, MessagesWriteContentAsTextOrParts) {
  struct Case {
    const char* name;
    ChatMessage message;
    std::string want;
  };
  // The rows fix which empty members are written. Content appears even when empty, a default
  // ToolCall still writes "function":{}, and a FunctionCall that is set but empty writes {}, while
  // the other unset members are left out. Keys inside a content part come out sorted, so "text"
  // precedes "type" although the part was given the other way round.
  const std::vector<Case> cases = {
      {"empty content is written", {.Role = "assistant"}, R"({"role":"assistant","content":""})"},
      {"parts replace the text",
       {.Role = "user", .Content = "dropped", .ContentParts = {{{"type", "text"}, {"text", "hi"}}}},
       R"({"role":"user","content":[{"text":"hi","type":"text"}]})"},
      {"every member in order",
       {.Role = "assistant",
        .Content = "c",
        .Reasoning = "r",
        .ReasoningContent = "rc",
        .Thinking = "t",
        .ToolCalls = {{.Index = 0, .ID = "id", .Type = "function", .Function = {"f", "{}"}}, {}},
        .FunctionCall = FunctionCall{},
        .ToolCallID = "tc",
        .Name = "n"},
       R"({"role":"assistant","content":"c","reasoning":"r","reasoning_content":"rc",)"
       R"("thinking":"t","tool_calls":[{"index":0,"id":"id","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}},{"function":{}}],"function_call":{},)"
       R"("tool_call_id":"tc","name":"n"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.MarshalJSON().value_or("<error>"), c.want) << c.name;
  }
}

TEST(OpenAIRecordsTest, DecodingReadsTextContentOnly) {
  // The unknown member "extra" and the null finish reason are there to show that neither makes
  // decoding fail.
  auto r = DecodeChatResponse(
      R"({"id":"x","model":"m","extra":1,"choices":[{"index":0,"finish_reason":null,)"
      R"("message":{"role":"assistant","content":"hi","tool_calls":[{"index":1,)"
      R"("function":{"name":"f"}}]}}],"usage":{"prompt_tokens":2,"completion_tokens":3,)"
      R"("total_tokens":5}})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Model, "m");
  ASSERT_EQ(r->Choices.size(), 1u);
  EXPECT_FALSE(r->Choices[0].Delta.has_value());
  // The tool call keeps the index 1 it was sent with, although it is the first in the list, and
  // its missing id, type and arguments stay empty.
  EXPECT_EQ(r->Choices[0].Message.ToolCalls,
            (std::vector<ToolCall>{{.Index = 1, .Function = {.Name = "f"}}}));
  EXPECT_EQ(r->Usage, (Usage{2, 3, 5}));

  // A member of another kind fails the whole answer, named as the record and
  // field types are.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"choices":[{"message":{"content":[]}}]})",
       R"(json: cannot unmarshal array into field "content" of type string)"},
      {"[]", "json: cannot unmarshal array into value of type ChatResponse"},
      {R"({"choices":{}})",
       R"(json: cannot unmarshal object into field "choices" of type []Choice)"},
      {R"({"choices":[1]})",
       R"(json: cannot unmarshal number into field "choices" of type Choice)"},
      {R"({"choices":[{"index":"0"}]})",
       R"(json: cannot unmarshal string into field "index" of type int64)"},
      {R"({"choices":[{"delta":"x"}]})",
       R"(json: cannot unmarshal string into field "delta" of type ChatMessage)"},
      {R"({"choices":[{"message":[]}]})",
       R"(json: cannot unmarshal array into field "message" of type ChatMessage)"},
      {R"({"usage":[]})", R"(json: cannot unmarshal array into field "usage" of type Usage)"},
      {R"({"usage":{"total_tokens":"5"}})",
       R"(json: cannot unmarshal string into field "total_tokens" of type int64)"},
  };
  // The texts are compared whole. The type named is that of the value that failed to fit: an
  // object in place of the list reports []Choice, while a number inside the list reports Choice,
  // both under the field "choices".
  for (const auto& [text, want] : failures) EXPECT_EQ(ErrText(DecodeChatResponse(text)), want);

  // Null members are empty ones, a null choice included.
  auto nulls = DecodeChatResponse(R"({"choices":[null,{"delta":null}],"usage":null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().Message();
  // The null choice keeps its place as a default Choice instead of being dropped, and a null delta
  // leaves Delta unset, so both entries equal {}.
  EXPECT_EQ(nulls->Choices, (std::vector<Choice>{{}, {}}));
  EXPECT_EQ(nulls->Usage, Usage{});
}

// ---- addresses -----------------------------------------------------------------

TEST(OpenAIAddressTest, BaseURLNormalisationAndTheChatPath) {
  struct Case {
    const char* given;
    const char* base;
    const char* chat;
  };
  const std::vector<Case> cases = {
      {"http://h/v1/chat/completions", "http://h", "http://h/v1/chat/completions"},
      {"http://h/v1", "http://h", "http://h/v1/chat/completions"},
      {"http://h/", "http://h", "http://h/v1/chat/completions"},
      {"http://h/v1/", "http://h/v1", "http://h/v1/v1/chat/completions"},
      {"http://h/api/chat/completions", "http://h/api", "http://h/api/v1/chat/completions"},
      {"https://g4f.dev/api/groq", "https://g4f.dev/api/groq",
       "https://g4f.dev/api/groq/chat/completions"},
      {"https://g4f.dev/v1", "https://g4f.dev", "https://g4f.dev/chat/completions"},
      {"https://g4f.space/api/auto/", "https://g4f.space/api/auto",
       "https://g4f.space/api/auto/chat/completions"},
  };
  for (const auto& c : cases) {
    const auto client = NewClient(c.given, "", 0s);
    EXPECT_EQ(client->BaseURL(), c.base) << c.given;
    EXPECT_EQ(client->chatCompletionsPath(), c.chat) << c.given;
  }
}

// ---- one answer ----------------------------------------------------------------

TEST_F(OpenAIClientTest, ChatSendsTheBodyAndDecodesTheAnswer) {
  fake_.SetReply("/v1/chat/completions", 200,
                 R"({"id":"c1","model":"m","choices":[{"message":{"role":"assistant",)"
                 R"("content":"hello"},"finish_reason":"stop"}],"usage":{"total_tokens":3}})");
  ChatRequest request = UserChat("x");
  // The body expected below has no "stream" member at all, so Chat leaves it out instead of
  // sending false.
  request.Stream = true;  // ignored by Chat
  request.MaxTokens = 10;
  request.Temperature = 0.5;
  request.Stop = {"END"};
  // max_tokens is set twice on purpose, 10 as a typed member and 20 here, so the body shows which
  // one wins; top_k has no typed counterpart in this request and is simply added.
  request.ExtraParams = {{"max_tokens", 20}, {"top_k", 5}};
  auto answer = MakeClient().Chat(nullptr, request);
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(MessageOf(*answer).Content, "hello");
  EXPECT_EQ(answer->Choices[0].FinishReason, "stop");
  const auto seen = fake_.Requests();
  // Asserting the size first keeps the indexing below in range.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  // The extra members replace typed ones; the body is rewritten with sorted keys.
  EXPECT_EQ(seen[0].body,
            R"({"max_tokens":20,"messages":[{"content":"x","role":"user"}],"model":"m",)"
            R"("stop":["END"],"temperature":0.5,"top_k":5})");
}

TEST_F(OpenAIClientTest, ChatFailures) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // `want` is only a prefix, because what follows "failed to decode response: " for text that is
  // not JSON depends on the parser. For a status other than 200 the server's body is repeated
  // after the status.
  const std::vector<Case> cases = {
      {500, R"({"error":"boom"})", R"(chat failed with status 500: {"error":"boom"})"},
      {401, "bad key", "chat failed with status 401: bad key"},
      {200, "not json", "failed to decode response: "},
      {200, R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})",
       "failed to decode response: json: cannot unmarshal array into field"},
  };
  const Client client = MakeClient();
  for (const auto& c : cases) {
    fake_.SetReply("/v1/chat/completions", c.status, c.body);
    EXPECT_TRUE(ErrText(client.Chat(nullptr, UserChat("x"))).starts_with(c.want)) << c.want;
  }
  testing::RefusedPort refused;
  const Client gone("http://" + refused.HostPort(), "", 5s);
  // An address that is well formed but refuses the connection fails while sending; the malformed
  // one below fails earlier, while the request is being built, and so gets another prefix.
  EXPECT_TRUE(ErrText(gone.Chat(nullptr, UserChat("x"))).starts_with("failed to send request: "));
  const Client bad("not a url", "", 5s);
  EXPECT_TRUE(ErrText(bad.Chat(nullptr, UserChat("x"))).starts_with("failed to create request: "));
}

TEST_F(OpenAIClientTest, TheKeyTravelsOnlyInTheHeaderAndConnectionsAreReused) {
  const std::string key = "sk-sentinel-4711";
  fake_.SetReply("/tokenize", 200, R"({"count":1})");
  // Three kinds of key are tried: none, the placeholder "secret", and a real one. Chat and
  // ChatStream send an Authorization header only for the real one.
  for (const std::string& apiKey : {std::string(), std::string("secret"), key}) {
    // The capture starts before the client is built, so lines logged during construction are
    // searched for the key as well.
    base::LogCapture logs;
    const Client client = MakeClient(apiKey);
    // The fake keeps the requests of earlier rounds, so this round's three exchanges sit at
    // `before`, `before` + 1 and `before` + 2.
    const size_t before = fake_.Requests().size();
    ASSERT_TRUE(client.Chat(nullptr, UserChat("x")).has_value());
    // The event is queued and the stream closed before the call, because ChatStream runs on this
    // thread and nothing could feed it once it is waiting. The snapshots are never taken out: each
    // round leaves two, one for the event and one for the end of a body without "[DONE]", so three
    // rounds put six into a channel of ten. Several more rounds would fill it and block the call.
    Send(Delta(R"({"content":"a"})"));
    fake_.Events()->Close();
    ASSERT_TRUE(client.ChatStream(nullptr, UserChat("x"), out_).has_value());
    ASSERT_TRUE(client.Tokenize(nullptr, {{"text", "x"}}).has_value());
    // A closed event queue has to be reset before the next round can send on it.
    fake_.ResetEvents();

    const auto seen = fake_.Requests();
    ASSERT_EQ(seen.size(), before + 3);
    const std::string chatAuth = apiKey == key ? "Bearer " + key : "";
    EXPECT_EQ(seen[before].auth, chatAuth);
    EXPECT_EQ(seen[before + 1].auth, chatAuth);
    // The tokenizer sends any non-empty key, the placeholder included.
    EXPECT_EQ(seen[before + 2].auth, apiKey.empty() ? "" : "Bearer " + apiKey);
    // One connection serves all three exchanges.
    EXPECT_EQ(seen[before].remotePort, seen[before + 1].remotePort);
    // The remote port is the client's end of the connection as the server sees it, so equal ports
    // mean that the same connection was used again.
    EXPECT_EQ(seen[before].remotePort, seen[before + 2].remotePort);
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
  // Nor in an error text.
  fake_.SetReply("/v1/chat/completions", 403, "denied");
  EXPECT_EQ(ErrText(MakeClient(key).Chat(nullptr, UserChat("x"))),
            "chat failed with status 403: denied");
}

// ---- streamed answers ------------------------------------------------------------

TEST_F(OpenAIClientTest, ChatStreamHandsOverASnapshotAfterEachEvent) {
  const Client client = MakeClient();
  auto run = StartStream(client);
  // The expected fields hold everything gathered up to and including this event, not what the
  // event itself adds.
  struct Step {
    const char* name;
    std::string event;
    std::string content, reasoning, finish;
  };
  // Text is split again as it grows. " <thi" is first shown as plain content; once
  // "nk>plan</think> there" arrives, the whole reads "Hi <think>plan</think> there", so "plan"
  // moves to the reasoning and the content closes up to "Hi  there" with two spaces. A reasoning
  // field that begins with what is already held replaces it, so "plan" becomes "plan more"; one
  // that does not, such as "!", is appended. A finish reason given as the string "null" counts as
  // none.
  const std::vector<Step> steps = {
      {"content", Delta(R"({"role":"assistant","content":"Hi"})"), "Hi", "", ""},
      {"tag cut in two", Delta(R"({"content":" <thi"})"), "Hi <thi", "", ""},
      {"tag completed", Delta(R"({"content":"nk>plan</think> there"})"), "Hi  there", "plan", ""},
      {"finish reason null", Delta(R"({"content":"!"})", R"(,"finish_reason":"null")"),
       "Hi  there!", "plan", ""},
      {"finish reason", Delta("{}", R"(,"finish_reason":"stop")"), "Hi  there!", "plan", "stop"},
      {"reasoning field resent whole", Delta(R"({"reasoning":"plan more"})"), "Hi  there!",
       "plan more", "stop"},
      {"reasoning field increment", Delta(R"({"thinking":"!"})"), "Hi  there!", "plan more!",
       "stop"},
  };
  std::vector<ChatResponse> got;
  for (const auto& step : steps) {
    Send(step.event);
    // Waiting for one snapshot before sending the next event ties each snapshot to the step that
    // caused it.
    auto snapshot = Next(out_);
    ASSERT_TRUE(snapshot.has_value()) << step.name;
    const ChatMessage& m = MessageOf(*snapshot);
    // Only the first event names a role, so the later steps check that it is carried forward.
    EXPECT_EQ(m.Role, "assistant") << step.name;
    EXPECT_EQ(m.Content, step.content) << step.name;
    EXPECT_EQ(m.Reasoning, step.reasoning) << step.name;
    // The same reasoning is written to all three fields, whichever of them the server used.
    EXPECT_EQ(m.ReasoningContent, step.reasoning) << step.name;
    EXPECT_EQ(m.Thinking, step.reasoning) << step.name;
    EXPECT_EQ(snapshot->Choices[0].FinishReason, step.finish) << step.name;
    EXPECT_EQ(snapshot->Model, "m1");
    EXPECT_TRUE(snapshot->ID.empty());
    got.push_back(std::move(*snapshot));
  }
  // Usage in a chunk with a choice counts; a usage-only chunk sends nothing.
  Send(Data(R"({"choices":[{"delta":{}}],"usage":{"prompt_tokens":4,"completion_tokens":6,)"
            R"("total_tokens":99}})"));
  auto counted = Next(out_);
  ASSERT_TRUE(counted.has_value());
  // The server's total of 99 is not taken over; the total is the sum of the two parts, 4 + 6 = 10.
  EXPECT_EQ(counted->Usage, (Usage{4, 6, 10}));
  // The other model name and the smaller usage in this chunk must not stick; the checks on `last`
  // still expect "m1" and 4, 6, 10.
  Send(Data(R"({"choices":[],"model":"other","usage":{"prompt_tokens":1,"total_tokens":1}})"));
  // Comment, event and id lines are passed over, and "data:" needs no space after it. This data
  // line ends in a single line feed with no blank line, so it has to be handled as soon as the
  // line is complete.
  Send(": keep-alive comment\n\nevent: message\nid: 7\ndata:{\"choices\":[{\"delta\":{}}]}\n");
  // A data line that is not JSON is skipped without ending the stream or producing a snapshot, so
  // of the events since the usage check only the one before this gives a snapshot.
  Send("data: not json\n\n");
  Send("data: [DONE]\n\n");
  auto last = Next(out_);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Model, "m1");
  EXPECT_EQ(last->Usage, (Usage{4, 6, 10}));
  EXPECT_EQ(MessageOf(*last).Content, "Hi  there!");
  Send(Delta(R"({"content":"after done"})"));
  auto result = run.get();
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  // ChatStream has returned by now, so an empty channel is final: "[DONE]" adds no snapshot of its
  // own, and the event sent after it was not read.
  EXPECT_EQ(out_->TryRecv().state, base::RecvState::kEmpty);
  EXPECT_FALSE(out_->Closed()) << "the caller closes the channel";
  // Snapshots are copies: the first still shows the first event only.
  EXPECT_EQ(MessageOf(got[0]).Content, "Hi");
  EXPECT_EQ(MessageOf(got[0]).Reasoning, "");
  // UserChat leaves Stream unset, so it is ChatStream itself that turns it on in the body.
  EXPECT_NE(fake_.Requests().at(0).body.find("\"stream\":true"), std::string::npos);
}

TEST_F(OpenAIClientTest, ChatStreamJoinsToolCallFragments) {
  const Client client = MakeClient();
  auto run = StartStream(client);
  // Fragments are joined by their index and not by arrival: call 0 goes on after call 1 has begun,
  // and its pieces {"city": and "Oslo"} add up to {"city":"Oslo"}. The older function_call has no
  // index and is joined the same way, {"a" with :1} giving {"a":1}.
  Send(Delta(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
             R"("function":{"name":"get_weather","arguments":""}}]})"));
  Send(Delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]})"));
  Send(Delta(R"({"tool_calls":[{"index":1,"id":"call_2","function":{"name":"now"}}]})"));
  Send(Delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"Oslo\"}"}}]})",
             R"(,"finish_reason":"tool_calls")"));
  Send(Delta(R"({"function_call":{"name":"legacy","arguments":"{\"a\""}})"));
  Send(Delta(R"({"function_call":{"arguments":":1}"}})"));
  fake_.Events()->Close();  // the body ends without "[DONE]"
  ChatResponse last;
  // Six events give six snapshots, and the end of the body without "[DONE]" sends the gathered
  // answer once more, which makes seven.
  for (int i = 0; i < 7; ++i) {
    auto s = Next(out_);
    ASSERT_TRUE(s.has_value()) << i;
    last = std::move(*s);
  }
  EXPECT_TRUE(run.get().has_value());
  const ChatMessage& m = MessageOf(last);
  ASSERT_EQ(m.ToolCalls.size(), 2u);
  EXPECT_EQ(m.ToolCalls[0],
            (ToolCall{0, "call_1", "function", {"get_weather", R"({"city":"Oslo"})"}}));
  // No fragment of the second call carried a type, so "function" here is filled in by the client.
  EXPECT_EQ(m.ToolCalls[1], (ToolCall{1, "call_2", "function", {"now", ""}}));
  EXPECT_EQ(m.FunctionCall, (FunctionCall{"legacy", R"({"a":1})"}));
  // The finish reason came with the fourth event and survives the two events after it.
  EXPECT_EQ(last.Choices[0].FinishReason, "tool_calls");
}

// How a stream may end: "[DONE]" or a body that ends after some answer is a
// success, whatever was gathered; a body that ends before any answer (no text,
// no finish reason) is a failure, not an empty success.
TEST_F(OpenAIClientTest, ChatStreamEndings) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> snapshots;  // their contents
    std::string error;                   // empty: success
  };
  const std::string noAnswer = "stream ended before any answer";
  // When text or reasoning was gathered and the body ends without "[DONE]", the last snapshot is
  // sent again, hence {"a", "a"} and {"", ""}. In the row without a final line feed the second "a"
  // is that repeat; the unfinished line with "b" is dropped. A finish reason alone counts as an
  // answer but brings no repeat. A plain JSON body has no "data:" line, so nothing in it is read
  // as an event.
  const std::vector<Case> cases = {
      {"[DONE] first", {"data: [DONE]\n"}, {}, ""},
      {"an event without content, then [DONE]", {Delta("{}"), "data: [DONE]\n"}, {""}, ""},
      {"a last line without a line feed",
       {Delta(R"({"content":"a"})"), R"(data: {"choices":[{"delta":{"content":"b"}}]})"},
       {"a", "a"},
       ""},
      {"a finish reason without content", {Delta("{}", R"(,"finish_reason":"length")")}, {""}, ""},
      {"reasoning only", {Delta(R"({"reasoning":"hm"})")}, {"", ""}, ""},
      {"an empty body", {}, {}, noAnswer},
      {"a plain JSON answer",
       {R"({"choices":[{"message":{"content":"x"}}]})"
        "\n"},
       {},
       noAnswer},
      {"an event without content", {Delta(R"({"role":"assistant"})")}, {""}, noAnswer},
      {"a finish reason given as \"null\"",
       {Delta("{}", R"(,"finish_reason":"null")")},
       {""},
       noAnswer},
  };
  const Client client = MakeClient();
  for (const auto& c : cases) {
    // All events are queued and the stream is closed up front, since the call below runs on this
    // thread and returns only when the stream has ended.
    for (const auto& e : c.events) Send(e);
    fake_.Events()->Close();
    const std::string result = ErrText(client.ChatStream(nullptr, UserChat("x"), out_));
    EXPECT_EQ(result, c.error.empty() ? "<success>" : c.error) << c.name;
    std::vector<std::string> snapshots;
    // Draining the channel completely also keeps one row's snapshots out of the next row's
    // comparison.
    for (auto r = out_->TryRecv(); r.state == base::RecvState::kValue; r = out_->TryRecv()) {
      snapshots.push_back(MessageOf(*r.value).Content);
    }
    EXPECT_EQ(snapshots, c.snapshots) << c.name;
    fake_.ResetEvents();
  }
}

// An event or an answer past the client's bounds fails the call and names the
// bound; what came before stays delivered.
TEST_F(OpenAIClientTest, AnswersPastTheBoundsFail) {
  // 8 << 10 is 8192, the number that the expected error texts spell out, so the two must change
  // together.
  constexpr size_t kBound = 8 << 10;
  const Client client(fake_.URL(), "", 5s, {.line = kBound, .body = kBound});
  auto run = StartStream(client);
  Send(Delta(R"({"content":"a"})"));
  ASSERT_TRUE(Next(out_).has_value());
  // The text alone is as long as the bound, so the JSON around it is what takes the line past the
  // limit.
  Send(Delta(R"({"content":")" + std::string(kBound, 'x') + R"("})"));
  EXPECT_EQ(ErrText(run.get()), "failed to read response: stream line longer than 8192 bytes");
  EXPECT_EQ(out_->TryRecv().state, base::RecvState::kEmpty);

  // With a body set, the path answers with that text at once instead of streaming events, which
  // brings the other bound, on a whole answer, into play.
  fake_.SetReply("/v1/chat/completions", 200,
                 R"({"choices":[{"message":{"content":")" + std::string(kBound, 'x') + R"("}}]})");
  EXPECT_EQ(ErrText(client.Chat(nullptr, UserChat("x"))),
            "failed to read response body: answer longer than 8192 bytes");
}

TEST_F(OpenAIClientTest, ChatStreamFailures) {
  const Client client = MakeClient();
  fake_.SetReply("/v1/chat/completions", 500, "overloaded");
  EXPECT_EQ(ErrText(client.ChatStream(nullptr, UserChat("x"), out_)),
            "chat failed with status 500: overloaded");
  // A 200 with an empty body puts the path back to streaming the queued events, which the rest of
  // this test relies on.
  fake_.SetReply("/v1/chat/completions", 200, "");

  // A stream cut in the middle: the snapshots before the cut stay delivered.
  auto run = StartStream(client);
  Send(Delta(R"({"content":"par"})"));
  ASSERT_TRUE(Next(out_).has_value());
  Send(kCutConnection);
  const std::string cut = ErrText(run.get());
  // Only the prefix is checked, as the rest of the text comes from the transport and may differ.
  EXPECT_TRUE(cut.starts_with("failed to read response: ")) << cut;

  // A stall past the time-out, which the first piece must beat on a loaded
  // machine too.
  fake_.ResetEvents();
  const Client hasty = MakeClient("", 1s);
  auto stalled = StartStream(hasty);
  Send(Delta(R"({"content":"a"})"));
  ASSERT_TRUE(Next(out_).has_value());
  // Nothing more is sent after the first event, so the read can end only through the client's
  // one-second limit.
  EXPECT_EQ(ErrText(stalled.get()),
            "failed to read response: context deadline exceeded "
            "(Client.Timeout exceeded while reading body)");

  // Cancelling the task's context ends a stream blocked on the server.
  fake_.Events()->Close();
  fake_.ResetEvents();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cancelled = StartStream(client, ctx);
  Send(Delta(R"({"content":"a"})"));
  // Taking the first snapshot makes sure that the stream is already running, so the cancellation
  // hits the reading of the body and not the connecting.
  ASSERT_TRUE(Next(out_).has_value());
  cancel();
  auto result = cancelled.get();
  ASSERT_FALSE(result.has_value());
  // The kind of the error is checked and not its text, because callers need to tell a cancelled
  // call from a failed one.
  EXPECT_TRUE(result.error().Is(base::Error::Kind::kCanceled)) << result.error().Message();
}

TEST_F(OpenAIClientTest, AConsumerThatStopsTakingCannotHoldTheReader) {
  const Client client = MakeClient();
  // One slot and no receiver: the second snapshot can never be delivered, so ChatStream has to
  // wait inside the channel send.
  auto full = base::MakeChannel<ChatResponse>(1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async,
                        [&, ctx = ctx] { return client.ChatStream(ctx, UserChat("x"), full); });
  Send(Delta(R"({"content":"a"})"));
  Send(Delta(R"({"content":"b"})"));
  // The first snapshot fills the channel; the second waits for room.
  while (full->Len() < 1) std::this_thread::yield();
  cancel();
  EXPECT_FALSE(run.get().has_value());
}

// ---- tokenizer -------------------------------------------------------------------

TEST_F(OpenAIClientTest, TokenizeEndpointsAndAnswers) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Reply>> replies;
    std::string want;  // the result's JSON, or the error text
  };
  // Only a 404 moves on to /v1/tokenize. The 500 row is reported at once; had it gone on, the 404
  // there would have given "not supported" instead. A null count gives way to input_tokens, a
  // missing max_model_len becomes 0, and a count that is negative or absent is an error of its
  // own, apart from a body that cannot be decoded.
  const std::vector<Case> cases = {
      {"count",
       {{"/tokenize", {200, R"({"count":7,"max_model_len":4096})"}}},
       R"({"count":7,"max_model_len":4096})"},
      {"input_tokens in place of count",
       {{"/tokenize", {200, R"({"count":null,"input_tokens":3})"}}},
       R"({"count":3,"max_model_len":0})"},
      {"second path",
       {{"/tokenize", {404, ""}}, {"/v1/tokenize", {200, R"({"count":2})"}}},
       R"({"count":2,"max_model_len":0})"},
      {"negative count",
       {{"/tokenize", {200, R"({"count":-1})"}}},
       "tokenizer omitted a valid count"},
      {"no count",
       {{"/tokenize", {200, R"({"tokens":[1,2]})"}}},
       "tokenizer omitted a valid count"},
      {"not JSON", {{"/tokenize", {200, "<html>"}}}, "invalid tokenizer response"},
      {"count not an integer",
       {{"/tokenize", {200, R"({"count":"7"})"}}},
       "invalid tokenizer response"},
      {"server error", {{"/tokenize", {500, "x"}}}, "provider tokenizer returned HTTP 500"},
      {"both missing",
       {{"/tokenize", {404, ""}}, {"/v1/tokenize", {404, ""}}},
       "provider tokenizer is not supported"},
  };
  const Client client = MakeClient();
  const JSON payload = {{"model", "m"}, {"prompt", "a <b>"}};
  for (const auto& c : cases) {
    // Both paths go back to 404 before each row, so a reply set by an earlier row cannot answer
    // for this one.
    fake_.SetReply("/tokenize", 404, "");
    fake_.SetReply("/v1/tokenize", 404, "");
    for (const auto& [path, reply] : c.replies) fake_.SetReply(path, reply.status, reply.body);
    const size_t before = fake_.Requests().size();
    auto got = client.Tokenize(nullptr, payload);
    EXPECT_EQ(got ? base::MarshalJSON(*got).value_or("?") : got.error().Message(), c.want)
        << c.name;
    const auto seen = fake_.Requests();
    // More than one request is allowed here, because a 404 on the first path causes a second one;
    // the body is checked on the first.
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen[before].body, R"({"model":"m","prompt":"a \u003cb\u003e"})") << c.name;
  }
  testing::RefusedPort refused;
  // Unlike Chat, Tokenize gives a fixed text with no detail appended, so these two errors are
  // compared whole.
  EXPECT_EQ(ErrText(Client("http://" + refused.HostPort(), "", 5s).Tokenize(nullptr, payload)),
            "tokenizer transport failed");
  EXPECT_EQ(ErrText(Client("no url", "", 5s).Tokenize(nullptr, payload)),
            "invalid tokenizer target");
}

}  // namespace
}  // namespace vantor::providers::openai
