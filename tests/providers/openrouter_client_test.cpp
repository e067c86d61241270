// The OpenRouter client against a fake service on 127.0.0.1: the request,
// rate-limit refusals and their delays, error bodies, images in the answer,
// and streamed answers released event by event.

#include "providers/openrouter/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "support/fake_openrouter.h"

namespace vantor::providers::openrouter {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenRouter;
using Reply = testing::ScriptedChatServer::Reply;

// Checks the OpenRouter client first through its parsing and encoding functions, then as a whole
// against a scripted fake service. The client tests prepare a reply or stream events, call Chat or
// ChatStream, and look at the result and the recorded request. Streamed data goes from the fake's
// event channel through the client into an output channel, from which Next takes snapshots with a
// time limit. A reply must be scripted before the call it answers, and a test that reads snapshots
// while the stream is open runs ChatStream on another thread. Data frames a JSON text as one
// server-sent event, ended by a blank line.
std::string Data(const std::string& json) { return "data: " + json + "\n\n"; }

ChatRequest UserChat(const std::string& text) {
  return {.Model = "openai/gpt-4o", .Messages = {{.Role = "user", .Content = text}}};
}

// Any state but kValue becomes nullopt after at most 5 seconds, so a missing snapshot fails an
// assertion instead of hanging the test.
std::optional<ChatResponse> Next(const base::ChannelPtr<ChatResponse>& out) {
  auto r = out->RecvFor(5s);
  if (r.state != base::RecvState::kValue) return std::nullopt;
  return std::move(r.value);
}

// `t` in one of the three HTTP date forms.
std::string HTTPDate(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The broken-down time is in UTC, as the "GMT" in the headers requires; local time would shift
  // the delays by the zone's offset.
  gmtime_r(&secs, &tm);
  // 64 bytes hold the longest of the forms used here, the one with the full weekday name. strftime
  // leaves the buffer's contents unspecified when the result does not fit.
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

TEST(OpenRouterRetryAfterTest, SecondsDatesAndFallbacks) {
  // The same instant is used to build the dates and is passed to the parser, so time spent in the
  // test does not shorten the delays.
  const auto now = std::chrono::system_clock::now();
  const auto ahead = now + 10s;
  struct Case {
    std::string header;
    base::Duration want;
  };
  // A whole number is taken as it stands, even "-5". An empty header, text that is neither a whole
  // number nor a date, and a date already past give the default of 60 seconds.
  const std::vector<Case> cases = {
      {"", 60s},
      {"120", 120s},
      {"-5", -5s},
      {"0", 0s},
      {HTTPDate(ahead, "%a, %d %b %Y %H:%M:%S GMT"), 10s},  // IMF-fixdate
      {HTTPDate(ahead, "%A, %d-%b-%y %H:%M:%S GMT"), 10s},  // RFC 850
      {HTTPDate(ahead, "%a %b %e %H:%M:%S %Y"), 10s},       // asctime
      {HTTPDate(now - 30s, "%a, %d %b %Y %H:%M:%S GMT"), 60s},
      {"soon", 60s},
      {"1.5", 60s},
  };
  for (const auto& c : cases) {
    const base::Duration got = parseRetryAfter(c.header, now);
    // Dates are whole seconds: the delay may be up to a second short.
    EXPECT_LE(got, c.want) << c.header;
    // The accepted window is above want - 1s and up to want. If now is 100.7 s, the header for
    // 110.7 s says 110 and the delay comes out as 9.3 s, inside the window of 9 to 10.
    EXPECT_GT(got, c.want - 1s) << c.header;
  }
  // An absurd count of seconds is held to a finite delay instead of
  // overflowing the clock.
  EXPECT_GT(parseRetryAfter("99999999999999999999999", now), 24h * 365);
  // So is a date the clock's nanoseconds cannot hold: far ahead, the longest
  // wait; long past, the default.
  EXPECT_EQ(parseRetryAfter("Thu, 01 Jan 2300 00:00:00 GMT", now),
            parseRetryAfter("99999999999999999999999", now));
  // Signed 64-bit nanoseconds counted from 1970 reach from about 1677 to 2262, so 1626 falls
  // before that range and 2300 after it.
  EXPECT_EQ(parseRetryAfter("Sun Nov  6 08:49:37 1626", now), 60s);
}

TEST(OpenRouterErrorBodyTest, MessageRawOrWholeBody) {
  // The order of choice is a non-empty message, then raw, then the body unchanged. An "error" that
  // is a plain string has neither member, so the whole body is returned.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":{"message":"slow down","raw":"r"}})", "slow down"},
      {R"({"error":{"message":"","raw":"upstream said no"}})", "upstream said no"},
      {R"({"error":"plain"})", R"({"error":"plain"})"},
      {"<html>bad gateway</html>", "<html>bad gateway</html>"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(extractOpenRouterErrorMessage(body), want);
}

TEST(OpenRouterRecordsTest, RequestMembersInOrderAndOnlyWhenSet) {
  // Content is written even when empty, while the unset members leave no trace. value_or("") turns
  // a failed encoding into an ordinary mismatch.
  EXPECT_EQ(MarshalChatRequest({.Model = "m", .Messages = {{.Role = "user"}}}).value_or(""),
            R"({"model":"m","messages":[{"role":"user","content":""}]})");
  ChatRequest full{.Model = "m",
                   .Messages = {{.Role = "assistant",
                                 .Content = "c",
                                 .ImageURL = "u",
                                 .ReasoningDetails = {base::JSON{{"k", 1}}}}},
                   .Stream = true,
                   .Modalities = {"image", "text"},
                   .Reasoning = ReasoningConfig{false},
                   .Temperature = 0.5};
  // The text is compared as a whole, so the order of the members counts. Reasoning appears with
  // "enabled":false because the config is set at all; its being false does not drop it.
  EXPECT_EQ(MarshalChatRequest(full).value_or(""),
            R"({"model":"m","messages":[{"role":"assistant","content":"c","image_url":"u",)"
            R"("reasoning_details":[{"k":1}]}],"stream":true,"modalities":["image","text"],)"
            R"("reasoning":{"enabled":false},"temperature":0.5})");
}

TEST(OpenRouterRecordsTest, DecodingTellsAnAbsentUsageAndNamesTheFailingField) {
  // An event without usage is told from one with zeros; an answer has zeros
  // either way.
  struct UsageCase {
    const char* text;
    std::optional<Usage> want;
  };
  const std::vector<UsageCase> usages = {
      {R"({"choices":[]})", std::nullopt},
      {R"({"usage":null})", std::nullopt},
      {R"({"usage":{}})", Usage{}},
      {R"({"usage":{"prompt_tokens":2,"completion_tokens":3,"total_tokens":5}})", Usage{2, 3, 5}},
  };
  // Each text goes through both decoders: the stream event keeps usage optional, while the whole
  // answer turns a missing or null usage into zeros.
  for (const auto& c : usages) {
    auto chunk = DecodeChatStreamChunk(c.text);
    ASSERT_TRUE(chunk.has_value()) << c.text;
    EXPECT_EQ(chunk->Usage, c.want) << c.text;
    auto answer = DecodeChatResponse(c.text);
    ASSERT_TRUE(answer.has_value()) << c.text;
    EXPECT_EQ(answer->Usage, c.want.value_or(Usage{})) << c.text;
  }

  // "tool_calls" holds a string here and is still passed over, since the checks on kinds apply to
  // members the record reads.
  auto r = DecodeChatResponse(
      R"({"id":"g","model":"m","choices":[{"index":1,"finish_reason":"stop","message":)"
      R"({"role":"assistant","content":"c","image_url":"u","reasoning_details":[{"k":1}],)"
      R"("tool_calls":"ignored"},"delta":{"content":"d"}}]})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Comparing whole Choice values also proves that members absent from the JSON keep their
  // defaults, such as the role inside Delta.
  EXPECT_EQ(r->Choices,
            (std::vector<Choice>{{.Index = 1,
                                  .Message = {.Role = "assistant",
                                              .Content = "c",
                                              .ImageURL = "u",
                                              .ReasoningDetails = {base::JSON{{"k", 1}}}},
                                  .FinishReason = "stop",
                                  .Delta = ChatMessage{.Content = "d"}}}));

  // A member of another kind fails the whole record, in a whole answer as in
  // a stream event (both named ChatStreamChunk).
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"[]", "json: cannot unmarshal array into value of type ChatStreamChunk"},
      {R"({"choices":{}})",
       R"(json: cannot unmarshal object into field "choices" of type []Choice)"},
      {R"({"choices":["x"]})",
       R"(json: cannot unmarshal string into field "choices" of type Choice)"},
      {R"({"choices":[{"delta":1}]})",
       R"(json: cannot unmarshal number into field "delta" of type ChatMessage)"},
      {R"({"choices":[{"message":{"content":[]}}]})",
       R"(json: cannot unmarshal array into field "content" of type string)"},
      {R"({"choices":[{"message":{"image_url":{}}}]})",
       R"(json: cannot unmarshal object into field "image_url" of type string)"},
      {R"({"choices":[{"message":{"reasoning_details":{}}}]})",
       R"(json: cannot unmarshal object into field "reasoning_details" of type []interface {})"},
      {R"({"usage":"none"})", R"(json: cannot unmarshal string into field "usage" of type Usage)"},
  };
  // The message names the innermost place that failed. For {"choices":["x"]} the list itself is
  // fine and its element is not, so the type is Choice and not []Choice.
  for (const auto& [text, want] : failures) {
    auto chunk = DecodeChatStreamChunk(text);
    ASSERT_FALSE(chunk.has_value()) << text;
    EXPECT_EQ(chunk.error().Message(), want);
    auto answer = DecodeChatResponse(text);
    ASSERT_FALSE(answer.has_value()) << text;
    EXPECT_EQ(answer.error().Message(), want);
  }
}

// GoogleTest builds a new fixture object for each test, so scripted replies, recorded requests and
// queued snapshots do not carry over from one test to the next.
class OpenRouterClientTest : public ::testing::Test {
 protected:
  // The key is a recognisable text, so that the tests can look for it in the request header and in
  // the logs.
  Client MakeClient() const { return Client("sk-or-test", 5s, fake_.BaseURL()); }

  FakeOpenRouter fake_;
  // Room for 10 snapshots lets ChatStream run on the test's own thread with nobody reading, as
  // long as a test produces no more than that.
  base::ChannelPtr<ChatResponse> out_ = base::MakeChannel<ChatResponse>(10);
};

TEST_F(OpenRouterClientTest, ChatSendsTheKeyAndReadsTheAnswer) {
  fake_.Script({200, R"({"id":"g1","model":"openai/gpt-4o","choices":[{"index":0,"message":)"
                     R"({"role":"assistant","content":"hi there"},"finish_reason":"stop"}],)"
                     R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"});
  Client client = MakeClient();
  auto r = client.Chat(nullptr, UserChat("hi"));
  ASSERT_TRUE(r.has_value()) << r.error().Err.Message();
  EXPECT_EQ(r->Choices.at(0).Message.Content, "hi there");
  EXPECT_EQ(r->Usage.TotalTokens, 5);
  const auto seen = fake_.Requests().at(0);
  EXPECT_EQ(seen.path, "/api/v1/chat/completions");
  EXPECT_EQ(seen.auth, "Bearer sk-or-test");
  // The exact body shows that Chat sends no "stream" member, in contrast to ChatStream.
  EXPECT_EQ(seen.body, R"({"model":"openai/gpt-4o","messages":[{"role":"user","content":"hi"}]})");
}

TEST_F(OpenRouterClientTest, RefusalsBecomeRateLimitOrStatusErrors) {
  Client client = MakeClient();
  // Captures from here to the end of the test, so the search for the key in the last line covers
  // each refusal in between.
  base::LogCapture logs;
  fake_.Script({429, R"({"error":{"message":"too many"}})", {{"Retry-After", "120"}}});
  auto r = client.Chat(nullptr, UserChat("x"));
  ASSERT_FALSE(r.has_value());
  const RateLimitError* limited = IsRateLimitError(r.error());
  // Has to stop the test when null, because the next lines read through the pointer.
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(limited->RetryAfter, 120s);
  EXPECT_EQ(limited->Message, "too many");
  EXPECT_EQ(r.error().Err.Message(),
            "rate limit exceeded (status 429): too many (retry after 2m0s)");

  // Without a Retry-After header the default of 60 seconds applies, printed as 1m0s, and a body
  // that is not JSON serves as the message unchanged.
  fake_.Script({429, "busy"});
  r = client.Chat(nullptr, UserChat("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Err.Message(), "rate limit exceeded (status 429): busy (retry after 1m0s)");

  fake_.Script({502, R"({"error":{"raw":"upstream down"}})"});
  r = client.Chat(nullptr, UserChat("x"));
  ASSERT_FALSE(r.has_value());
  // A 502 is an error with a status but not a rate limit, so callers that wait and retry on the
  // pointer must not get one here.
  EXPECT_EQ(IsRateLimitError(r.error()), nullptr);
  EXPECT_EQ(r.error().Err.Message(), "chat failed with status 502: upstream down");

  fake_.Script({200, "not json"});
  r = client.Chat(nullptr, UserChat("x"));
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(r.error().Err.Message().starts_with("failed to decode response: "))
      << r.error().Err.Message();

  // The streamed call refuses the same way, as text.
  fake_.Script({429, "busy", {{"Retry-After", "7"}}});
  // ChatStream returns a plain error without the Err member that Chat's has, so the rate limit and
  // its delay can be checked here only in the text.
  auto s = client.ChatStream(nullptr, UserChat("x"), out_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "rate limit exceeded (status 429): busy (retry after 7s)");
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("sk-or-test"), std::string::npos);
}

TEST_F(OpenRouterClientTest, ImagesInTheRawAnswer) {
  Client client = MakeClient();
  struct Case {
    const char* name;
    std::string message;
    std::string content;
    std::optional<std::string> imageURL;
  };
  // An image's address always lands in ImageURL, but it replaces the content only when that is
  // empty; text such as "a cat" stays. In the images list the address may sit under "image_url" or
  // directly under "url".
  const std::vector<Case> cases = {
      {"images list, empty content",
       R"({"role":"assistant","content":"","images":[{"type":"image_url",)"
       R"("image_url":{"url":"data:image/png;base64,AAAA"}}]})",
       "data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"images list with a bare url, text kept",
       R"({"content":"a cat","images":[{"url":"https://img.test/c.png"}]})", "a cat",
       "https://img.test/c.png"},
      {"top-level image_url, empty content",
       R"({"content":"","image_url":"https://img.test/t.png"})", "https://img.test/t.png",
       "https://img.test/t.png"},
      {"top-level image_url, text kept",
       R"({"content":"text","image_url":"https://img.test/t.png"})", "text",
       "https://img.test/t.png"},
      {"no image", R"({"content":"plain","images":[]})", "plain", std::nullopt},
  };
  for (const auto& c : cases) {
    // The row's message is spliced in as raw JSON, so the client has to find the images in the
    // text of the answer itself.
    fake_.Script({200, R"({"choices":[{"message":)" + c.message + "}]}"});
    auto r = client.Chat(nullptr, UserChat("draw"));
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->Choices.at(0).Message.Content, c.content) << c.name;
    // With no image the field must be nullopt, which an empty string would not equal.
    EXPECT_EQ(r->Choices.at(0).Message.ImageURL, c.imageURL) << c.name;
  }
}

TEST_F(OpenRouterClientTest, StreamSnapshotsStopAtTheFinishReason) {
  Client client = MakeClient();
  // The call runs on its own thread because it does not return until the stream ends, while this
  // test sends events and reads snapshots in turn.
  auto run = std::async(std::launch::async,
                        [&] { return client.ChatStream(nullptr, UserChat("x"), out_); });
  auto events = fake_.Events();
  // A line that starts with a colon is a comment in server-sent events and yields no snapshot: the
  // first one received is already "Hel".
  events->Send(": OPENROUTER PROCESSING\n\n");
  events->Send(Data(R"({"model":"m1","choices":[{"delta":{"content":"Hel"}}],)"
                    R"("usage":{"prompt_tokens":4,"completion_tokens":1}})"));
  auto first = Next(out_);
  ASSERT_TRUE(first.has_value());
  // A snapshot carries the text gathered so far in Message, not the newest piece: "Hel", then
  // "Hell", then "Hello".
  EXPECT_EQ(first->Choices.at(0).Message.Content, "Hel");
  EXPECT_EQ(first->Model, "m1");
  // The event names no total, so the 5 is the sum of 4 and 1.
  EXPECT_EQ(first->Usage, (Usage{4, 1, 5}));
  // Neither the broken JSON nor the event without choices ends the stream or yields a snapshot;
  // the next one received is "Hell".
  events->Send(Data("{broken"));
  events->Send(Data(R"({"choices":[]})"));
  // An event without usage keeps the counts so far.
  events->Send(Data(R"({"choices":[{"delta":{"content":"l"}}]})"));
  auto kept = Next(out_);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Choices.at(0).Message.Content, "Hell");
  EXPECT_EQ(kept->Usage, (Usage{4, 1, 5}));
  // Zeros in a usage object are taken as they are.
  events->Send(Data(R"({"choices":[{"delta":{"content":"o"}}],)"
                    R"("usage":{"prompt_tokens":0,"completion_tokens":0}})"));
  events->Send(Data(R"({"choices":[{"delta":{"content":"!"},"finish_reason":"stop"}],)"
                    R"("usage":{"prompt_tokens":4,"completion_tokens":3}})"));
  // The call returns at the finish reason: the server still holds the body
  // open, and "[DONE]" is never needed.
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
  auto second = Next(out_);
  auto third = Next(out_);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->Choices.at(0).Message.Content, "Hello");
  // Zeros that were sent replace the earlier 4 and 1, unlike a missing usage object, which leaves
  // them in place.
  EXPECT_EQ(second->Usage, (Usage{0, 0, 0}));
  EXPECT_EQ(second->Choices.at(0).FinishReason, "");
  EXPECT_EQ(third->Choices.at(0).Message.Content, "Hello!");
  EXPECT_EQ(third->Choices.at(0).FinishReason, "stop");
  EXPECT_EQ(third->Usage, (Usage{4, 3, 7}));
  // The call has returned, so nothing more is on its way and a wait of zero is enough to show that
  // no extra snapshot follows the finish reason.
  EXPECT_EQ(out_->RecvFor(0ms).state, base::RecvState::kEmpty);
  // UserChat leaves Stream unset, so it is ChatStream that turns it on in the request.
  EXPECT_NE(fake_.Requests().at(0).body.find("\"stream\":true"), std::string::npos);
}

TEST_F(OpenRouterClientTest, StreamWithoutContentSendsNoFinalSnapshot) {
  Client client = MakeClient();
  auto events = fake_.Events();
  // Events with choices but no content: one snapshot each, none at "[DONE]".
  events->Send(Data(R"({"choices":[{"delta":{"role":"assistant"}}]})"));
  // Both events are sent before the call and wait in the fake's channel until the request arrives,
  // so this test needs no second thread.
  events->Send(Data("[DONE]"));
  ASSERT_TRUE(client.ChatStream(nullptr, UserChat("x"), out_).has_value());
  auto only = Next(out_);
  ASSERT_TRUE(only.has_value());
  // The snapshot exists although its content is empty: having a choice is enough, even if the
  // event brings just a role.
  EXPECT_EQ(only->Choices.at(0).Message.Content, "");
  EXPECT_EQ(out_->RecvFor(0ms).state, base::RecvState::kEmpty);
}

// A body that ends without "[DONE]" and before any answer (no content, no
// finish reason) fails the call; one that ends after some content, or after a
// finish reason alone, does not.
TEST_F(OpenRouterClientTest, AStreamThatEndsBeforeAnyAnswerFails) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"only a role",
       {Data(R"({"choices":[{"delta":{"role":"assistant"}}]})")},
       "stream ended before any answer"},
      {"only comments", {": OPENROUTER PROCESSING\n\n"}, "stream ended before any answer"},
      {"content without [DONE]", {Data(R"({"choices":[{"delta":{"content":"a"}}]})")}, "<success>"},
      {"a finish reason without content",
       {Data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})")},
       "<success>"},
  };
  for (const auto& c : cases) {
    // Each row gets its own fake, because closing the events ends that fake's stream and would
    // affect the next row.
    FakeOpenRouter fake;
    for (const auto& e : c.events) fake.Events()->Send(e);
    // Closing ends the body without "[DONE]"; with the channel left open the client would go on
    // waiting for events.
    fake.Events()->Close();
    auto out = base::MakeChannel<ChatResponse>(10);
    // The temporary Client lives until the end of this statement, which covers the whole call.
    auto r = Client("k", 5s, fake.BaseURL()).ChatStream(nullptr, UserChat("x"), out);
    // Success and failure are folded into one string to compare; error() is read only when the
    // call failed.
    EXPECT_EQ(r ? "<success>" : r.error().Message(), c.result) << c.name;
  }
}

// An event or an answer past the client's bounds fails the call and names the
// bound.
TEST_F(OpenRouterClientTest, AnswersPastTheBoundsFail) {
  // 8 << 10 is 8192, the number the expected messages name.
  constexpr size_t kBound = 8 << 10;
  const Client client("k", 5s, fake_.BaseURL(), {.line = kBound, .body = kBound});
  // The x's alone fill the bound of 8192 bytes, so the JSON around them puts the text over it,
  // both as a stream line and as a whole body.
  const std::string big =
      R"({"choices":[{"delta":{"content":")" + std::string(kBound, 'x') + R"("}}]})";
  fake_.Events()->Send(Data(big));
  auto r = client.ChatStream(nullptr, UserChat("x"), out_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to read response: stream line longer than 8192 bytes");

  // The same text now comes as a plain answer. It is the bound on the body that is reported this
  // time, not the one on a line.
  fake_.SetStanding({200, big});
  auto whole = client.Chat(nullptr, UserChat("x"));
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().Err.Message(),
            "failed to read response body: answer longer than 8192 bytes");
}

// A full queue that nobody empties holds the reader only until the context
// ends.
TEST_F(OpenRouterClientTest, StreamHandOverEndsWithTheContext) {
  Client client = MakeClient();
  auto events = fake_.Events();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // With room for one snapshot, the first fills the queue and the second has to wait, since nobody
  // reads from it.
  auto full = base::MakeChannel<ChatResponse>(1);
  // The future is declared after the client, context and channel its task uses. A future from
  // std::async waits for its task when destroyed, so the task is over before they go away.
  auto run =
      std::async(std::launch::async, [&] { return client.ChatStream(ctx, UserChat("x"), full); });
  for (int i = 0; i < 3; ++i) events->Send(Data(R"({"choices":[{"delta":{"content":"a"}}]})"));
  // A timeout is the expected result here: the call must still be running with its queue full, not
  // dropping snapshots and returning.
  ASSERT_EQ(run.wait_for(300ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  // Ending through the context counts as a failure, so the caller can tell a cut-off stream from a
  // finished one.
  EXPECT_FALSE(run.get().has_value());
}

}  // namespace
}  // namespace vantor::providers::openrouter
