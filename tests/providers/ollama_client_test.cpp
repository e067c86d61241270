#include "providers/ollama/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/fake_ollama.h"
#include "support/refused_port.h"

namespace vantor::providers::ollama {
namespace {

using namespace std::chrono_literals;
using base::JSON;
using testing::FakeOllama;

constexpr char kModel[] = "llama3";

std::string NotFoundBody(const std::string& model) {
  return "{\"error\":\"model \\\"" + model + "\\\" not found, try pulling it first\"}";
}

ChatRequest UserChat(const std::string& text, const std::string& model = kModel) {
  return ChatRequest{.Model = model, .Messages = {{.Role = "user", .Content = text}}};
}

// Starts a streaming call on its own thread.
template <class Call>
std::future<base::Result<void>> StartStream(Call call) {
  return std::async(std::launch::async, std::move(call));
}

// Runs `fn` when the scope is left, also after a failed assertion; declared
// after a running call, it releases that call before its future is awaited.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() { fn(); }
};

// The error text of a result, or a marker when it succeeded.
template <class R>
std::string ErrText(const R& r) {
  return r ? "<success>" : r.error().Message();
}

// Takes `n` answers, failing the test when one does not come within 5 s.
template <class Record>
std::vector<Record> Take(const base::ChannelPtr<Record>& ch, size_t n) {
  std::vector<Record> got;
  for (size_t i = 0; i < n; ++i) {
    auto r = ch->RecvFor(5s);
    if (r.state != base::RecvState::kValue) {
      ADD_FAILURE() << "answer " << i << " did not arrive";
      break;
    }
    got.push_back(std::move(*r.value));
  }
  return got;
}

template <class Record>
std::vector<Record> Drain(const base::ChannelPtr<Record>& ch) {
  std::vector<Record> got;
  for (auto r = ch->TryRecv(); r.state == base::RecvState::kValue; r = ch->TryRecv()) {
    got.push_back(std::move(*r.value));
  }
  return got;
}

std::string ContentOf(const std::vector<ChatResponse>& lines) {
  std::string out;
  for (const auto& l : lines) out += l.Message.Content;
  return out;
}

class OllamaClientTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.AddModel(kModel); }

  Client MakeClient(std::string apiKey = "", base::Duration timeout = 5s) const {
    return Client(fake_.BaseURL(), std::move(apiKey), timeout);
  }

  // A client whose time-out a stall runs into quickly; for every other case
  // the default one, which a loaded machine's slow answer does not reach.
  Client ClientFor(FakeOllama::Failure failure) const {
    return failure == FakeOllama::Failure::kStall ? MakeClient("", 300ms) : MakeClient();
  }

  FakeOllama::Request OnlyRequest() const {
    auto requests = fake_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? FakeOllama::Request{} : requests.back();
  }

  FakeOllama fake_;
};

// ---- JSON forms -----------------------------------------------------------

TEST(OllamaRecordsTest, RequestsWriteMembersInOrderAndLeaveOutEmptyOnes) {
  const ChatMessage full{.Role = "user", .Content = "<hi>", .Thinking = "t", .Images = {"aGk="}};
  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"chat minimal", MarshalChatRequest(UserChat("hi", "m")),
       R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
      {"chat think false, empty options",
       MarshalChatRequest({.Model = "m", .Think = JSON(false), .Options = JSON::object()}),
       R"({"model":"m","messages":[],"think":false})"},
      {"chat null think", MarshalChatRequest({.Model = "m", .Think = JSON(nullptr)}),
       R"({"model":"m","messages":[]})"},
      {"chat everything",
       MarshalChatRequest({.Model = "m",
                           .Messages = {full},
                           .Stream = true,
                           .Think = JSON("high"),
                           .Options = JSON{{"temperature", 0.5}, {"num_predict", 5.0}}}),
       R"({"model":"m","messages":[{"role":"user","content":"\u003chi\u003e","thinking":"t",)"
       R"("images":["aGk="]}],"stream":true,"think":"high",)"
       R"("options":{"num_predict":5,"temperature":0.5}})"},
      {"generate minimal", MarshalCompletionRequest({.Model = "m", .Prompt = ""}),
       R"({"model":"m","prompt":""})"},
      {"generate everything",
       MarshalCompletionRequest({.Model = "m",
                                 .Prompt = "p",
                                 .Images = {"aGk="},
                                 .Stream = true,
                                 .Options = JSON{{"top_p", 0.9}}}),
       R"({"model":"m","prompt":"p","images":["aGk="],"stream":true,"options":{"top_p":0.9}})"},
      {"embed list", MarshalEmbeddingRequest({.Model = "m", .Input = JSON{"a", "b"}}),
       R"({"model":"m","input":["a","b"]})"},
      {"embed text", MarshalEmbeddingRequest({.Model = "m", .Input = "a"}),
       R"({"model":"m","input":"a"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.name << ": " << c.got.error().Message();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

TEST(OllamaRecordsTest, DecodingIgnoresUnknownMembersAndRejectsWrongKinds) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"null", true},
           {R"({"error":"boom","extra":[1,2]})", true},
           {R"({"message":null,"done":null,"eval_count":null})", true},
           {R"({"eval_count":7.0})", true},
           {R"({"done":"yes"})", false},
           {R"({"eval_count":1.5})", false},
           {R"({"eval_count":"7"})", false},
           {R"({"message":"hi"})", false},
           {R"({"message":{"images":[1]}})", false},
           {R"([{"done":true}])", false},
           {"not json", false},
       }) {
    auto r = DecodeChatResponse(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
  }

  auto full = DecodeChatResponse(
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"c",)"
      R"("thinking":"th","images":["i"]},"done":true,"prompt_eval_count":1,"eval_count":2,)"
      R"("total_duration":3,"load_duration":4,"prompt_eval_duration":5,"eval_duration":6})");
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_EQ(*full, (ChatResponse{.Model = "m",
                                 .Message = {"assistant", "c", "th", {"i"}},
                                 .Done = true,
                                 .CreatedAt = "t",
                                 .PromptEvalCount = 1,
                                 .EvalCount = 2,
                                 .TotalDuration = 3,
                                 .LoadDuration = 4,
                                 .PromptEvalDuration = 5,
                                 .EvalDuration = 6}));

  auto list = DecodeModelsListResponse(
      R"({"models":[{"name":"a","modified_at":"t","size":4661224676},null]})");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->Models, (std::vector<Model>{{"a", "t", 4661224676}, {}}));
  EXPECT_FALSE(DecodeModelsListResponse(R"({"models":[{"size":1.5}]})").has_value());
  EXPECT_FALSE(DecodeCompletionResponse(R"({"response":3})").has_value());
}

// ---- non-streaming chat and generate --------------------------------------

TEST_F(OllamaClientTest, ChatFoldsLinesOrTakesOneObject) {
  fake_.SetReply(kModel, {.Thinking = {"Let me ", "think."}, .Content = {"Hel", "lo"}});
  for (auto form : {FakeOllama::Form::kAsRequested, FakeOllama::Form::kObject}) {
    fake_.SetForm(form);
    auto answer = MakeClient().Chat(nullptr, UserChat("hi there"));
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    EXPECT_EQ(answer->Message.Content, "Hello");
    EXPECT_EQ(answer->Message.Thinking, "Let me think.");
    EXPECT_EQ(answer->Message.Role, "assistant");
    EXPECT_EQ(answer->Model, kModel);
    EXPECT_TRUE(answer->Done);
    EXPECT_EQ(answer->PromptEvalCount, 2);
    EXPECT_EQ(answer->EvalCount, 4);
    EXPECT_FALSE(answer->CreatedAt.empty());
  }
  // Streaming off: no "stream" member at all, so the server chose lines above.
  const auto req = fake_.Requests().front();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Path, "/api/chat");
  EXPECT_EQ(req.Body, R"({"model":"llama3","messages":[{"role":"user","content":"hi there"}]})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
}

TEST_F(OllamaClientTest, ChatFoldingOfAwkwardBodies) {
  const std::string longGarbage(300, 'x');
  struct Case {
    std::string name, body;
    std::optional<ChatResponse> want;  // none: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {"object without content or thinking",
       R"({"model":"m","message":{"role":"assistant","content":""},"done":true})", std::nullopt,
       "failed to parse response: no valid content found (parsed: 0 chunks, raw: "
       R"({"model":"m","message":{"role":"assistant","content":""},"done":true}))"},
      {"object with thinking only", R"({"message":{"role":"assistant","thinking":"hm"}})",
       ChatResponse{.Message = {"assistant", "", "hm", {}}}, ""},
      {"thinking first, content later, counts of the done line",
       R"({"model":"a","message":{"role":"r0","thinking":"T1"},"eval_count":99})"
       "\n"
       R"({"model":"b","message":{"role":"assistant","content":"C1","thinking":"T2"},)"
       R"("prompt_eval_count":1,"total_duration":5})"
       "\n\n"
       R"({"message":{"content":"C2"},"created_at":"t1"})"
       "\n"
       R"({"model":"c","done":true,"prompt_eval_count":7,"eval_count":9,"created_at":"t9"})"
       "\n",
       ChatResponse{.Model = "c",
                    .Message = {"assistant", "C1C2", "T1T2", {}},
                    .Done = true,
                    .CreatedAt = "t9",
                    .PromptEvalCount = 7,
                    .EvalCount = 9,
                    .TotalDuration = 5},
       ""},
      {"lines after done are ignored, a bad line is skipped",
       "{\"message\":{\"content\":\"A\"}}\nnot json\n{\"done\":true,\"eval_count\":3}\n"
       "{\"message\":{\"content\":\"B\"}}\n",
       ChatResponse{.Message = {"", "A", "", {}}, .Done = true, .EvalCount = 3}, ""},
      {"no line decodes; the excerpt stops at 200 bytes", longGarbage + "\n" + longGarbage,
       std::nullopt,
       "failed to parse response: no valid content found (parsed: 0 chunks, raw: " +
           longGarbage.substr(0, 200) + ")"},
      {"an indented object is read line by line", "{\n  \"message\": {\"content\": \"x\"}\n}\n",
       std::nullopt,
       "failed to parse response: no valid content found (parsed: 0 chunks, raw: "
       "{\n  \"message\": {\"content\": \"x\"}\n}\n)"},
      {"lines without any text", "{\"done\":false}\n{\"done\":true}\n", std::nullopt,
       "failed to parse response: no valid content found (parsed: 2 chunks, raw: "
       "{\"done\":false}\n{\"done\":true}\n)"},
      // A 200 answer can still be the server's failure: its text is the error.
      {"an error report as the whole answer", "{\"error\":\"model failed to load\"}\n",
       std::nullopt, "model failed to load"},
      {"an error report after some content",
       "{\"message\":{\"content\":\"A\"}}\n{\"error\":\"out of memory\"}\n"
       "{\"done\":true}\n",
       std::nullopt, "out of memory"},
      {"an error report that is not text", "{\"error\":{\"code\":500}}", std::nullopt,
       "{\"code\":500}"},
  };
  for (const auto& c : cases) {
    fake_.SetRawAnswer("/api/chat", 200, {c.body});
    auto got = MakeClient().Chat(nullptr, UserChat("x"));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST_F(OllamaClientTest, GenerateFoldsLinesOrTakesOneObject) {
  for (auto form : {FakeOllama::Form::kAsRequested, FakeOllama::Form::kObject}) {
    fake_.SetForm(form);
    auto answer = MakeClient().Generate(nullptr, {.Model = kModel, .Prompt = "hello world"});
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    EXPECT_EQ(answer->Response, "Echo: hello world");
    EXPECT_EQ(answer->Model, kModel);
    EXPECT_TRUE(answer->Done);
    EXPECT_EQ(answer->PromptEvalCount, 2);
    EXPECT_EQ(answer->EvalCount, 3);
  }
  const auto req = fake_.Requests().front();
  EXPECT_EQ(req.Path, "/api/generate");
  EXPECT_EQ(req.Body, R"({"model":"llama3","prompt":"hello world"})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
}

TEST_F(OllamaClientTest, GenerateFoldingOfAwkwardBodies) {
  struct Case {
    std::string name, body;
    std::optional<std::string> want;  // the text; none: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {"object with an empty response", R"({"response":"","done":true})", "", ""},
      {"lines after done are ignored",
       "{\"response\":\"Hel\"}\n{\"response\":\"lo\"}\n{\"done\":true}\n{\"response\":\"!\"}\n",
       "Hello", ""},
      {"no line decodes", "nope\nnada\n", std::nullopt,
       "failed to parse generate response: no valid content found (parsed: 0 chunks, raw: "
       "nope\nnada\n)"},
      {"lines with empty texts", "{\"response\":\"\"}\n{\"done\":true}", std::nullopt,
       "failed to parse generate response: no valid content found (parsed: 2 chunks, raw: "
       "{\"response\":\"\"}\n{\"done\":true})"},
      {"an empty body", "", std::nullopt,
       "failed to parse generate response: no valid content found (parsed: 0 chunks, raw: )"},
      {"an error report as the whole answer", "{\"error\":\"model failed to load\"}", std::nullopt,
       "model failed to load"},
      {"an error report after some text", "{\"response\":\"Hel\"}\n{\"error\":\"boom\"}\n",
       std::nullopt, "boom"},
  };
  for (const auto& c : cases) {
    fake_.SetRawAnswer("/api/generate", 200, {c.body});
    auto got = MakeClient().Generate(nullptr, {.Model = kModel, .Prompt = "p"});
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->Response, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST_F(OllamaClientTest, NonStreamingChatUnderServerFailures) {
  struct Case {
    std::string name;
    FakeOllama::Form form;
    FakeOllama::Failure failure;
    std::string wantContent;  // on success
    std::string errorPrefix;  // on failure
  };
  const std::string url = fake_.BaseURL() + "/api/chat";
  const std::vector<Case> cases = {
      {"bad line among lines", FakeOllama::Form::kLines, FakeOllama::Failure::kBadLine, "Echo: a b",
       ""},
      {"lines without done", FakeOllama::Form::kLines, FakeOllama::Failure::kNoDone, "Echo: a b",
       ""},
      {"object that is not JSON", FakeOllama::Form::kObject, FakeOllama::Failure::kBadLine, "",
       "failed to parse response: no valid content found (parsed: 0 chunks, raw: this is not "
       "json)"},
      {"stall in the body", FakeOllama::Form::kLines, FakeOllama::Failure::kStall, "",
       "failed to read response body: context deadline exceeded (Client.Timeout exceeded while "
       "reading body)"},
      {"stall before the answer", FakeOllama::Form::kObject, FakeOllama::Failure::kStall, "",
       "failed to send request: Post \"" + url +
           "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"unknown model", FakeOllama::Form::kLines, FakeOllama::Failure::kNotFound, "",
       "chat failed with status 404: " + NotFoundBody(kModel)},
  };
  for (const auto& c : cases) {
    fake_.SetForm(c.form);
    fake_.FailNext("/api/chat", c.failure);
    auto got = ClientFor(c.failure).Chat(nullptr, UserChat("a b"));
    fake_.Unstall();
    if (c.errorPrefix.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->Message.Content, c.wantContent) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.errorPrefix) << c.name;
    }
  }
}

TEST_F(OllamaClientTest, EndingTheContextAbortsAWaitingCall) {
  fake_.SetForm(FakeOllama::Form::kObject);
  fake_.FailNext("/api/chat", FakeOllama::Failure::kStall);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto got = MakeClient("", 0s).Chat(ctx, UserChat("x"));
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "failed to send request: Post \"" + fake_.BaseURL() +
                                       "/api/chat\": context deadline exceeded");
  EXPECT_TRUE(got.error().Is(base::Error::Kind::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// ---- streaming -------------------------------------------------------------

TEST_F(OllamaClientTest, ChatStreamHandsOverEachLineBeforeTheNextIsWritten) {
  fake_.SetReply(kModel, {.Thinking = {"hm"}, .Content = {"one", " two"}});
  fake_.GateLines(true);
  auto out = base::MakeChannel<ChatResponse>(10);
  const Client client = MakeClient();
  base::LogCapture logs;
  auto run = StartStream([&] { return client.ChatStream(nullptr, UserChat("x"), out); });

  auto first = Take(out, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Message.Thinking, "hm");
  EXPECT_EQ(fake_.LinesWritten(), 1u) << "the second line was written before the first arrived";
  fake_.Advance(10);
  auto rest = Take(out, 3);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(ContentOf(rest), "one two");
  EXPECT_TRUE(rest[2].Done);
  EXPECT_EQ(rest[2].EvalCount, 3);

  auto result = run.get();
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_FALSE(out->Closed()) << "the caller closes the channel";
  EXPECT_TRUE(Drain(out).empty());
  // Streaming is asked for whatever the request said.
  EXPECT_EQ(OnlyRequest().Body,
            R"({"model":"llama3","messages":[{"role":"user","content":"x"}],"stream":true})");
  EXPECT_TRUE(logs.Contains("Ollama ChatStream: POST " + fake_.BaseURL() + "/api/chat (body "));
}

TEST_F(OllamaClientTest, ChatStreamJoinsSplitLinesAndTakesAFinalLineWithoutNewline) {
  const std::string big(10000, 'b');  // longer than one read
  const std::string line1 = R"({"message":{"content":"a"}})";
  const std::string line2 = R"({"message":{"content":"split"}})";
  const std::string line3 = R"({"message":{"content":")" + big + R"("}})";
  const std::string last = R"({"message":{"content":"z"},"done":true})";
  fake_.SetRawAnswer(
      "/api/chat", 200,
      {line1 + "\n" + line2.substr(0, 10), line2.substr(10) + "\r\n\n  \n" + line3 + "\n" + last});
  fake_.GateLines(true);
  auto out = base::MakeChannel<ChatResponse>(10);
  const Client client = MakeClient();
  auto run = StartStream([&] { return client.ChatStream(nullptr, UserChat("x"), out); });

  auto first = Take(out, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Message.Content, "a");
  fake_.Advance();
  auto rest = Take(out, 3);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].Message.Content, "split");
  EXPECT_EQ(rest[1].Message.Content, big);
  EXPECT_EQ(rest[2].Message.Content, "z");
  EXPECT_TRUE(rest[2].Done);
  auto result = run.get();
  EXPECT_TRUE(result.has_value()) << result.error().Message();

  // Without a done line, a final line without newline still arrives.
  fake_.GateLines(false);
  fake_.SetRawAnswer("/api/chat", 200, {line1 + "\n" + R"({"message":{"content":"end"}})"});
  auto out2 = base::MakeChannel<ChatResponse>(10);
  ASSERT_TRUE(client.ChatStream(nullptr, UserChat("x"), out2).has_value());
  EXPECT_EQ(ContentOf(Drain(out2)), "aend");
}

TEST_F(OllamaClientTest, ChatStreamOddLines) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> contents;  // of the lines delivered
  };
  const std::vector<Case> cases = {
      {"a line that is not JSON is skipped",
       {"{\"message\":{\"content\":\"a\"}}\nnot json\n{\"message\":{\"content\":\"b\"},\"done\":"
        "true}\n"},
       {"a", "b"}},
      {"a line of unknown members is an empty answer; no done line is no error",
       {"{\"message\":{\"content\":\"a\"}}\n{\"status\":\"busy\"}\n"},
       {"a", ""}},
      {"a broken final line is dropped", {"{\"message\":{\"content\":\"a\"}}\n{\"mess"}, {"a"}},
      {"a line with a wrong kind is skipped",
       {"{\"done\":\"yes\"}\n{\"message\":{\"content\":\"a\"}}\n"},
       {"a"}},
  };
  for (const auto& c : cases) {
    fake_.SetRawAnswer("/api/chat", 200, c.pieces);
    auto out = base::MakeChannel<ChatResponse>(10);
    base::LogCapture logs;
    auto result = MakeClient().ChatStream(nullptr, UserChat("x"), out);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().Message();
    std::vector<std::string> contents;
    for (const auto& l : Drain(out)) contents.push_back(l.Message.Content);
    EXPECT_EQ(contents, c.contents) << c.name;
    if (c.name.starts_with("a line that is not JSON")) {
      EXPECT_TRUE(logs.Contains("Failed to decode chunk: ")) << c.name;
      EXPECT_TRUE(logs.Contains(", line: not json")) << c.name;
    }
  }
}

// What a streamed answer cannot pass off as success: the server's error
// report (after the lines before it), and a body without one answer line.
TEST_F(OllamaClientTest, StreamsFailOnAnErrorReportOrWithoutAnyAnswerLine) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> contents;  // of the lines delivered
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an error report after some content",
       {"{\"message\":{\"content\":\"a\"}}\n{\"error\":\"boom\"}\n",
        "{\"message\":{\"content\":\"b\"},\"done\":true}\n"},
       {"a"},
       "boom"},
      {"an error report as the last line without a line feed",
       {"{\"error\":\"model not loaded\"}"},
       {},
       "model not loaded"},
      {"an empty body", {""}, {}, "answer ended without any answer line"},
      {"a body of lines that are not answers",
       {"<html>bad gateway</html>\n<body/>\n"},
       {},
       "answer ended without any answer line (first line: <html>bad gateway</html>)"},
      {"one unterminated line that is not an answer",
       {"oops"},
       {},
       "answer ended without any answer line (first line: oops)"},
  };
  for (const auto& c : cases) {
    fake_.SetRawAnswer("/api/chat", 200, c.pieces);
    auto out = base::MakeChannel<ChatResponse>(10);
    auto result = MakeClient().ChatStream(nullptr, UserChat("x"), out);
    EXPECT_EQ(ErrText(result), c.error) << c.name;
    std::vector<std::string> contents;
    for (const auto& l : Drain(out)) contents.push_back(l.Message.Content);
    EXPECT_EQ(contents, c.contents) << c.name;
  }

  fake_.SetRawAnswer("/api/generate", 200,
                     {"{\"response\":\"Hel\"}\n{\"error\":\"generation aborted\"}\n"});
  auto out = base::MakeChannel<CompletionResponse>(10);
  auto result = MakeClient().GenerateStream(nullptr, {.Model = kModel, .Prompt = "p"}, out);
  EXPECT_EQ(ErrText(result), "generation aborted");
  auto lines = Drain(out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Response, "Hel");
}

TEST_F(OllamaClientTest, ChatStreamStopsAtTheDoneLineWithoutReadingFurther) {
  // The third piece is held back by the gate: the call must not wait for it.
  fake_.SetRawAnswer("/api/chat", 200,
                     {"{\"message\":{\"content\":\"a\"}}\n",
                      "{\"done\":true}\n{\"message\":{\"content\":\"late\"}}\n",
                      "{\"message\":{\"content\":\"later\"}}\n"});
  fake_.GateLines(true);
  auto out = base::MakeChannel<ChatResponse>(10);
  const Client client = MakeClient();
  auto run = StartStream([&] { return client.ChatStream(nullptr, UserChat("x"), out); });
  ASSERT_EQ(Take(out, 1).size(), 1u);
  fake_.Advance();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
  auto rest = Drain(out);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(rest[0].Done);
}

TEST_F(OllamaClientTest, StreamsUnderServerFailures) {
  struct Case {
    std::string name;
    FakeOllama::Failure failure;
    std::string error;  // empty: success
    size_t delivered;
  };
  const std::vector<Case> cases = {
      {"unknown model", FakeOllama::Failure::kNotFound,
       "chat failed with status 404: " + NotFoundBody(kModel), 0},
      {"bad line", FakeOllama::Failure::kBadLine, "", 3},
      {"no done line", FakeOllama::Failure::kNoDone, "", 2},
      {"stall longer than the time-out", FakeOllama::Failure::kStall,
       "failed to read response: context deadline exceeded (Client.Timeout exceeded while "
       "reading body)",
       1},
  };
  for (const auto& c : cases) {
    fake_.FailNext("/api/chat", c.failure);
    auto out = base::MakeChannel<ChatResponse>(10);
    auto result = ClientFor(c.failure).ChatStream(nullptr, UserChat("a"), out);
    fake_.Unstall();
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().Message();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().Message(), c.error) << c.name;
    }
    EXPECT_EQ(Drain(out).size(), c.delivered) << c.name;
  }
}

TEST_F(OllamaClientTest, AConnectionCutMidStreamFailsAfterTheLinesBeforeIt) {
  fake_.FailNext("/api/chat", FakeOllama::Failure::kCut);
  fake_.GateLines(true);  // the cut waits until the first line has been taken
  auto out = base::MakeChannel<ChatResponse>(10);
  const Client client = MakeClient();
  auto run = StartStream([&] { return client.ChatStream(nullptr, UserChat("x"), out); });
  auto first = Take(out, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Message.Content, "Echo:");
  fake_.Advance();
  EXPECT_EQ(ErrText(run.get()), "failed to read response: unexpected EOF");
  EXPECT_TRUE(Drain(out).empty());
}

// A line or an answer past the client's bounds fails the operation and names
// the bound; the lines before it stay delivered.
TEST_F(OllamaClientTest, AnswersPastTheBoundsFail) {
  constexpr size_t kBound = 8 << 10;
  const Client client(fake_.BaseURL(), "", 5s, kModelListBound, {.line = kBound, .body = kBound});
  const std::string lineTooLong = "failed to read response: stream line longer than 8192 bytes";
  const std::string first = R"({"message":{"role":"assistant","content":"a"}})"
                            "\n";
  const std::string endless = std::string(kBound + 1, ' ');  // no line feed yet

  fake_.SetRawAnswer("/api/chat", 200, {first, endless});
  auto out = base::MakeChannel<ChatResponse>(10);
  EXPECT_EQ(ErrText(client.ChatStream(nullptr, UserChat("x"), out)), lineTooLong);
  auto delivered = Drain(out);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].Message.Content, "a");
  EXPECT_EQ(ErrText(client.Chat(nullptr, UserChat("x"))),
            "failed to read response body: answer longer than 8192 bytes");

  fake_.SetRawAnswer("/api/generate", 200, {R"({"response":")" + endless + "\"}\n"});
  auto pieces = base::MakeChannel<CompletionResponse>(10);
  EXPECT_EQ(ErrText(client.GenerateStream(nullptr, {.Model = kModel, .Prompt = "x"}, pieces)),
            lineTooLong);
  fake_.SetRawAnswer("/api/embed", 200, {R"({"embeddings":[[)" + endless + "1]]}"});
  EXPECT_EQ(ErrText(client.Embeddings(nullptr, {.Model = kModel, .Input = "x"})),
            "failed to read response body: answer longer than 8192 bytes");
  fake_.SetRawAnswer("/api/pull", 200, {R"({"status":")" + endless});
  EXPECT_EQ(ErrText(client.PullModel("other")), lineTooLong);
}

TEST_F(OllamaClientTest, GenerateStreamDeliversTheTextPieces) {
  auto out = base::MakeChannel<CompletionResponse>(10);
  auto result = MakeClient().GenerateStream(nullptr, {.Model = kModel, .Prompt = "hi you"}, out);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  std::string text;
  auto lines = Drain(out);
  for (const auto& l : lines) text += l.Response;
  EXPECT_EQ(text, "Echo: hi you");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines.back().Done);
  EXPECT_EQ(lines.back().PromptEvalCount, 2);
  EXPECT_EQ(OnlyRequest().Body, R"({"model":"llama3","prompt":"hi you","stream":true})");

  auto missing = MakeClient().GenerateStream(nullptr, {.Model = "nope", .Prompt = "p"}, out);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "generate failed with status 404: " + NotFoundBody("nope"));
}

TEST_F(OllamaClientTest, EndingTheContextReleasesAStreamBlockedOnTheServer) {
  fake_.GateLines(true);
  auto out = base::MakeChannel<ChatResponse>(10);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const Client client = MakeClient("", 0s);
  auto run = StartStream([&] { return client.ChatStream(ctx, UserChat("x"), out); });
  const OnExit release{[&] { fake_.GateLines(false); }};
  ASSERT_EQ(Take(out, 1).size(), 1u);
  cancel();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  auto result = run.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(base::Error::Kind::kCanceled)) << result.error().Message();
  EXPECT_TRUE(Drain(out).empty());
}

TEST_F(OllamaClientTest, AConsumerThatStopsTakingCannotHoldTheReader) {
  fake_.SetReply(kModel, {.Content = {"1", "2", "3", "4", "5"}});
  const Client client = MakeClient("", 0s);
  for (const bool byCancel : {true, false}) {
    const size_t before = fake_.LinesWritten();
    auto out = base::MakeChannel<ChatResponse>(1);
    ASSERT_TRUE(out->TrySend(ChatResponse{}));  // full: nobody takes from it
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto run = StartStream([&] { return client.ChatStream(ctx, UserChat("x"), out); });
    const OnExit release{[&] {
      cancel();
      out->Close();
    }};
    // Once every line is on the wire, the reader can only be waiting for room.
    ASSERT_TRUE(fake_.WaitLinesWritten(before + 6, 5s));
    if (byCancel) {
      cancel();
    } else {
      out->Close();
    }
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready) << "reader still stuck";
    auto result = run.get();
    ASSERT_FALSE(result.has_value());
    if (byCancel) {
      EXPECT_TRUE(result.error().Is(base::Error::Kind::kCanceled)) << result.error().Message();
    } else {
      EXPECT_EQ(result.error().Message(), "failed to deliver response: channel closed");
    }
    EXPECT_EQ(Drain(out).size(), 1u) << "nothing may be put after the end";
  }
}

// ---- embeddings, models, pull ---------------------------------------------

TEST_F(OllamaClientTest, EmbeddingsFromTheServer) {
  auto got = MakeClient().Embeddings(nullptr, {.Model = kModel, .Input = JSON{"a", "b"}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Embeddings, (std::vector<std::vector<double>>{FakeOllama::EmbeddingFor("a"),
                                                               FakeOllama::EmbeddingFor("b")}));
  EXPECT_TRUE(got->Embedding.empty());
  const auto req = OnlyRequest();
  EXPECT_EQ(req.Path, "/api/embed");
  EXPECT_EQ(req.Body, R"({"model":"llama3","input":["a","b"]})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
}

TEST_F(OllamaClientTest, EmbeddingsAnswerShapes) {
  struct Case {
    std::string body;
    std::vector<std::vector<double>> want;  // empty: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"embeddings": [[1, 2], "x", []]})", {{1, 2}}, ""},
      {R"({"embeddings": [[1, "a", 2.5], [null], [3]]})", {{1, 2.5}, {3}}, ""},
      {R"({"embeddings": [], "embedding": [0.5]})", {{0.5}}, ""},
      {R"({"embeddings": [[7]], "embedding": [0.5]})", {{7}}, ""},
      {R"({"embedding": ["x"]})", {}, R"(no embeddings found in response: {"embedding": ["x"]})"},
      {"{}", {}, "no embeddings found in response: {}"},
      {"null", {}, "no embeddings found in response: null"},
      {"[1]", {}, "failed to decode response: "},
      {"not json", {}, "failed to decode response: "},
  };
  for (const auto& c : cases) {
    fake_.SetRawAnswer("/api/embed", 200, {c.body});
    auto got = MakeClient().Embeddings(nullptr, {.Model = kModel, .Input = "x"});
    if (!c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().Message();
      EXPECT_EQ(got->Embeddings, c.want) << c.body;
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }
}

TEST_F(OllamaClientTest, ListModelsAndPull) {
  const Client client = MakeClient();
  fake_.AddModel("phi3:mini");
  auto listed = client.ListModels();
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  auto again = client.ListModelsContext(base::Context::Background());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, *listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Name, kModel);
  EXPECT_EQ((*listed)[1].Name, "phi3:mini");
  EXPECT_EQ((*listed)[1].Size, 4661224676);
  EXPECT_FALSE((*listed)[1].ModifiedAt.empty());
  const auto tags = fake_.Requests().back();
  EXPECT_EQ(tags.Method, "GET");
  EXPECT_EQ(tags.Path, "/api/tags");
  EXPECT_FALSE(tags.Header("Content-Type").has_value());

  ASSERT_TRUE(client.PullModel("qwen3").has_value());
  const auto pull = fake_.Requests().back();
  EXPECT_EQ(pull.Path, "/api/pull");
  EXPECT_EQ(pull.Body, R"({"name":"qwen3"})");
  EXPECT_EQ(pull.Header("Content-Type"), "application/json");
  EXPECT_EQ(fake_.Models().back(), "qwen3");

  fake_.SetRawAnswer("/api/tags", 200, {"{}"});
  auto empty = client.ListModels();
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  fake_.SetRawAnswer("/api/tags", 200, {"{\"models\":\"x\"}"});
  EXPECT_EQ(ErrText(client.ListModels()),
            "failed to decode response: json: cannot unmarshal string into field \"models\" of "
            "type []Model");
  fake_.SetRawAnswer("/api/tags", 200, {""});
  EXPECT_EQ(ErrText(client.ListModels()), "failed to decode response: EOF");
}

// The server pulls only while its progress report is read: success is its
// final report, nothing less.
TEST_F(OllamaClientTest, APullReadsItsProgressToTheFinalReport) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string error;  // empty: success
  };
  const std::string manifest = "{\"status\":\"pulling manifest\"}\n";
  const std::string layer = R"({"status":"pulling 6a0746a1ec1a","total":100,"completed":50})"
                            "\n";
  const std::vector<Case> cases = {
      {"progress, then success", {manifest, layer, layer, "{\"status\":\"success\"}\n"}, ""},
      {"success on a last line without a line feed", {manifest + "{\"status\":\"success\"}"}, ""},
      {"lines that are not reports are passed over",
       {"garbage\n[1]\n", "\n{\"status\":\"success\"}\n"},
       ""},
      {"an error report",
       {manifest, "{\"error\":\"max retries exceeded: EOF\"}\n"},
       "max retries exceeded: EOF"},
      {"an error report after the last line feed",
       {manifest + "{\"error\":\"disk full\"}"},
       "disk full"},
      {"the report ends before success",
       {manifest, layer},
       "pull ended without success (last status: \"pulling 6a0746a1ec1a\")"},
      {"an empty report", {""}, "pull ended without success (last status: \"\")"},
  };
  const Client client = MakeClient();
  for (const auto& c : cases) {
    fake_.SetRawAnswer("/api/pull", 200, c.pieces);
    EXPECT_EQ(ErrText(client.PullModel("qwen3")), c.error.empty() ? "<success>" : c.error)
        << c.name;
  }
}

TEST_F(OllamaClientTest, EndingTheContextAbortsAPullInProgress) {
  // The report stops after its first line; only the context ends the wait.
  fake_.FailNext("/api/pull", FakeOllama::Failure::kStall);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const Client client = MakeClient("", 0s);
  auto run = std::async(std::launch::async, [&] { return client.PullModelContext(ctx, "gemma"); });
  OnExit release{[&] {
    cancel();
    fake_.Unstall();
  }};
  ASSERT_TRUE(fake_.WaitLinesWritten(1, 5s));
  EXPECT_NE(run.wait_for(0s), std::future_status::ready);
  cancel();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ErrText(run.get()).ends_with("context canceled"));
}

// A server that hangs on the model list cannot hold up the callers for ever,
// also when the client itself has no time-out.
TEST_F(OllamaClientTest, AModelListIsBoundedWithoutATimeOut) {
  fake_.FailNext("/api/tags", FakeOllama::Failure::kStall);
  const auto start = std::chrono::steady_clock::now();
  const std::string bounded = ErrText(Client(fake_.BaseURL(), "", 0s, 300ms).ListModels());
  fake_.Unstall();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(bounded, "failed to list models: Get \"" + fake_.BaseURL() +
                         "/api/tags\": context deadline exceeded");
  // A time-out of the client's own takes the place of the bound.
  fake_.FailNext("/api/tags", FakeOllama::Failure::kStall);
  const std::string err = ErrText(Client(fake_.BaseURL(), "", 300ms, 1h).ListModels());
  fake_.Unstall();
  EXPECT_EQ(err, "failed to list models: Get \"" + fake_.BaseURL() +
                     "/api/tags\": context deadline exceeded (Client.Timeout exceeded while "
                     "awaiting headers)");
}

TEST_F(OllamaClientTest, TheFakeAnswersAsTheRequestAsks) {
  fake_.SetReply(kModel, {.Thinking = {"hm"}, .Content = {"a", "b"}});
  auto noThinking = MakeClient().Chat(
      nullptr,
      {.Model = kModel, .Messages = {{.Role = "user", .Content = "x"}}, .Think = JSON(false)});
  ASSERT_TRUE(noThinking.has_value()) << noThinking.error().Message();
  EXPECT_EQ(noThinking->Message.Thinking, "");
  EXPECT_EQ(noThinking->Message.Content, "ab");

  // "stream": false gets one object; without it, lines.
  httpclient::Client http;
  for (const bool stream : {false, true}) {
    auto req = httpclient::NewRequest(
        nullptr, "POST", fake_.BaseURL() + "/api/generate",
        std::string(R"({"model":"llama3","prompt":"p","stream":)") + (stream ? "true}" : "false}"));
    ASSERT_TRUE(req.has_value());
    auto resp = http.Do(*req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, 200);
    const auto newlines = std::count(resp->Body.begin(), resp->Body.end(), '\n');
    EXPECT_EQ(newlines, stream ? 3 : 0) << resp->Body;
  }
}

// ---- status and transport failures of every operation ----------------------

TEST_F(OllamaClientTest, AnyStatusButOkFailsWithTheBody) {
  const Client client = MakeClient();
  struct Op {
    std::string path, prefix;
    std::function<std::optional<base::Error>()> call;
  };
  const auto err = [](const auto& r) -> std::optional<base::Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  auto chats = base::MakeChannel<ChatResponse>(10);
  auto pieces = base::MakeChannel<CompletionResponse>(10);
  const std::vector<Op> ops = {
      {"/api/chat", "chat", [&] { return err(client.Chat(nullptr, UserChat("x"))); }},
      {"/api/chat", "chat", [&] { return err(client.ChatStream(nullptr, UserChat("x"), chats)); }},
      {"/api/generate", "generate",
       [&] { return err(client.Generate(nullptr, {.Model = kModel})); }},
      {"/api/generate", "generate",
       [&] { return err(client.GenerateStream(nullptr, {.Model = kModel}, pieces)); }},
      {"/api/embed", "embeddings",
       [&] { return err(client.Embeddings(nullptr, {.Model = kModel, .Input = "x"})); }},
      {"/api/tags", "list models", [&] { return err(client.ListModels()); }},
      {"/api/pull", "pull model", [&] { return err(client.PullModel("x")); }},
  };
  for (const auto& op : ops) {
    for (const int status : {201, 204, 404, 500}) {
      const std::string body = status == 204 ? "" : "{\"error\":\"boom\"}\nmore";
      fake_.SetRawAnswer(op.path, status, {body});
      auto e = op.call();
      ASSERT_TRUE(e.has_value()) << op.path << " " << status;
      EXPECT_EQ(e->Message(),
                op.prefix + " failed with status " + std::to_string(status) + ": " + body);
    }
  }
  EXPECT_TRUE(Drain(chats).empty());
  EXPECT_TRUE(Drain(pieces).empty());
}

TEST(OllamaClientTransportTest, TransportFailuresNameTheOperation) {
  testing::RefusedPort refusedPort;
  ASSERT_TRUE(refusedPort.ok());
  const std::string hostPort = refusedPort.HostPort();
  const std::string root = "http://" + hostPort;
  const std::string refused = ": dial tcp " + hostPort + ": connect: connection refused";

  const Client client(root, "", 5s);
  base::LogCapture logs;
  auto out = base::MakeChannel<ChatResponse>(1);
  EXPECT_EQ(ErrText(client.Chat(nullptr, UserChat("x"))),
            "failed to send request: Post \"" + root + "/api/chat\"" + refused);
  EXPECT_EQ(ErrText(client.ChatStream(nullptr, UserChat("x"), out)),
            "failed to send request: Post \"" + root + "/api/chat\"" + refused);
  EXPECT_EQ(ErrText(client.Generate(nullptr, {.Model = "m"})),
            "failed to send request: Post \"" + root + "/api/generate\"" + refused);
  EXPECT_EQ(ErrText(client.Embeddings(nullptr, {.Model = "m"})),
            "failed to send request: Post \"" + root + "/api/embed\"" + refused);
  EXPECT_EQ(ErrText(client.ListModels()),
            "failed to list models: Get \"" + root + "/api/tags\"" + refused);
  EXPECT_EQ(ErrText(client.PullModel("m")),
            "failed to pull model: Post \"" + root + "/api/pull\"" + refused);
  EXPECT_TRUE(logs.Contains("Ollama Chat: Do failed: Post \"" + root + "/api/chat\"" + refused));
  EXPECT_TRUE(
      logs.Contains("Ollama ChatStream: Do failed: Post \"" + root + "/api/chat\"" + refused));

  const Client bad("not a url", "", 5s);
  EXPECT_TRUE(ErrText(bad.Chat(nullptr, UserChat("x"))).starts_with("failed to create request: "));
}

// ---- connections and credentials -------------------------------------------

TEST_F(OllamaClientTest, EveryRequestOpensItsOwnConnection) {
  const Client client = MakeClient();
  auto out = base::MakeChannel<ChatResponse>(10);
  ASSERT_TRUE(client.ListModels().has_value());
  ASSERT_TRUE(client.Chat(nullptr, UserChat("x")).has_value());
  ASSERT_TRUE(client.ChatStream(nullptr, UserChat("x"), out).has_value());
  ASSERT_TRUE(client.ListModels().has_value());
  std::set<int> ports;
  for (const auto& r : fake_.Requests()) {
    ports.insert(r.RemotePort);
    EXPECT_EQ(r.Header("Connection"), "close") << r.Path;
  }
  EXPECT_EQ(ports.size(), 4u);
}

TEST_F(OllamaClientTest, TheApiKeyGoesInTheHeaderAndNeverInTheLog) {
  const std::string key = "sk-very-secret";
  for (const std::string& apiKey : {std::string(), key}) {
    const size_t before = fake_.Requests().size();
    base::LogCapture logs;
    // With a password in the address too: neither may be logged.
    std::string url = fake_.BaseURL();
    url.insert(std::string("http://").size(), "user:pa55word@");
    const Client client(url, apiKey, 5s);
    auto chats = base::MakeChannel<ChatResponse>(10);
    auto pieces = base::MakeChannel<CompletionResponse>(10);
    ASSERT_TRUE(client.Chat(nullptr, UserChat("x")).has_value());
    ASSERT_TRUE(client.ChatStream(nullptr, UserChat("x"), chats).has_value());
    ASSERT_TRUE(client.Generate(nullptr, {.Model = kModel, .Prompt = "x"}).has_value());
    ASSERT_TRUE(client.GenerateStream(nullptr, {.Model = kModel, .Prompt = "x"}, pieces));
    ASSERT_TRUE(client.Embeddings(nullptr, {.Model = kModel, .Input = "x"}).has_value());
    ASSERT_TRUE(client.ListModels().has_value());
    ASSERT_TRUE(client.PullModel(kModel).has_value());

    const auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), before + 7);
    for (size_t i = before; i < requests.size(); ++i) {
      if (apiKey.empty()) {
        // libcurl turns the address's user information into basic credentials.
        auto auth = requests[i].Header("Authorization");
        EXPECT_TRUE(!auth || auth->starts_with("Basic ")) << requests[i].Path;
      } else {
        EXPECT_EQ(requests[i].Header("Authorization"), "Bearer " + key) << requests[i].Path;
      }
    }
    EXPECT_TRUE(logs.Contains("Ollama Chat: POST http://user:***@127.0.0.1:"));
    for (const auto& line : logs.Lines()) {
      EXPECT_EQ(line.find(key), std::string::npos) << line;
      EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace vantor::providers::ollama
