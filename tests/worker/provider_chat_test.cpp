// Chat and tokenize tasks on OpenAI-compatible back-ends: the request built
// from the task, images, the thinking controls, and the handlers against a
// fake chat-completions server and a fake engine on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/log.h"
#include "providers/openai/types.h"
#include "support/base64.h"
#include "support/fake_engine.h"
#include "support/fake_openai.h"
#include "taskengineclient/persistent_client.h"
#include "worker/provider_chat.h"
#include "worker/test_tasks.h"
#include "worker/worker.h"

namespace vantor::worker {

namespace {

using namespace std::chrono_literals;
using asyncworker::DispatchResult;
using base::JSON;
using providers::openai::ChatRequest;
using ::taskengine::ClientMessage;
using taskengineclient::Task;
using testing::Data;
using testing::FakeEngine;
using testing::FakeOpenAI;
using testing::MakeTask;

// The explicit array() keeps the wrapping certain: a plain brace list around a single JSON value
// can be taken as a copy of that value instead of a list holding it.
JSON Messages(JSON message) { return JSON::array({std::move(message)}); }

using testing::Base64;

// The leading bytes of real image files, followed by some body bytes.
std::string ImageBytes(std::string_view signature) {
  // The view's length is kept as given, and 40 filler bytes of value 1 follow it, so a 16-byte
  // signature makes a 56-byte image.
  return std::string(signature) + std::string(40, '\x01');
}
// The length 16 is passed because the signature contains zero bytes. A view made from the bare
// literal would end at the first of them and lose the IHDR part. The WebP signature below needs
// its length for the same reason.
const std::string kPNG = ImageBytes(std::string_view("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
const std::string kJPEG = ImageBytes("\xFF\xD8\xFF\xE0\x00\x10JFIF");
const std::string kGIF = ImageBytes("GIF89a\x01\x00\x01\x00");
const std::string kWebP = ImageBytes(std::string_view("RIFF\x24\0\0\0WEBPVP8 ", 16));

// ---- the request ------------------------------------------------------------------

TEST(ProviderRequestTest, TypedFieldsAndPassThroughMembers) {
  // One task holds both good and badly typed members, to show that a wrong type in an optional
  // field is dropped and does not fail the build. Only a missing or non-list "messages" is an
  // error, as the last loop of this test shows.
  auto built = buildProviderChatCompletionRequest(
      MakeTask("prov:model-x", {{"messages", {{{"role", "user"}, {"content", "hi"}}, "skipped", 3}},
                                {"stream", true},
                                {"temperature", 0.5},
                                {"max_tokens", 100.9},
                                {"top_p", "ignored: not a number"},
                                {"stop", {"END", 7}},
                                {"thinking", {{"type", "enabled"}}},
                                {"reasoning_effort", "high"},
                                {"tools", nullptr},
                                {"seed", 1}}),
      JSON{{"seed", 2}, {"chat_template_kwargs", {{"enable_thinking", true}}}});
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  EXPECT_EQ(built->Model, "prov:model-x");
  // The list had three entries. The text "skipped" and the number 3 are not objects, so they are
  // left out and one message remains.
  ASSERT_EQ(built->Messages.size(), 1u);
  EXPECT_EQ(built->Messages[0].Role, "user");
  EXPECT_EQ(built->Messages[0].Content, "hi");
  EXPECT_TRUE(built->Stream);
  EXPECT_EQ(built->Temperature, 0.5);
  // The fraction is cut off, not rounded: 100.9 becomes 100.
  EXPECT_EQ(built->MaxTokens, 100);
  // A top_p of the wrong type leaves the field at zero. It must not turn up among the extra
  // parameters either, which the exact comparison below would catch.
  EXPECT_EQ(built->TopP, 0);
  EXPECT_EQ(built->Stop, (std::vector<std::string>{"END"}));
  // Members without a typed field of their own are passed through, even one whose value is null.
  // The second argument's members are merged over them, so a seed of 1 in the task and 2 in the
  // argument gives 2.
  JSON want = {{"thinking", {{"type", "enabled"}}},
               {"reasoning_effort", "high"},
               {"tools", nullptr},
               {"seed", 2},  // the extra parameter wins
               {"chat_template_kwargs", {{"enable_thinking", true}}}};
  base::NumbersToDoubles(want);
  EXPECT_EQ(built->ExtraParams, want);

  struct Case {
    const char* name;
    JSON data;
    std::vector<std::string> stop;
    bool extra;
  };
  // The last column says whether anything is left over as an extra parameter. A "thinking" of
  // plain true is dropped here, while the object form in the request above was passed through.
  const std::vector<Case> cases = {
      {"stop as text", {{"stop", "END"}}, {"END"}, false},
      {"empty stop text", {{"stop", ""}}, {}, false},
      {"thinking true is not sent", {{"thinking", true}}, {}, false},
  };
  for (auto c : cases) {
    // An empty list is valid input and gives a request without messages. The loop works on a copy
    // of the case so that this member can be added.
    c.data["messages"] = JSON::array();
    auto r = buildProviderChatCompletionRequest(MakeTask("m", c.data), std::nullopt);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->Stop, c.stop) << c.name;
    EXPECT_EQ(!r->ExtraParams.empty(), c.extra) << c.name;
  }
  // A task with no "messages" at all and one whose "messages" is text end in the same error.
  for (const JSON& bad : {JSON::object(), JSON{{"messages", "hi"}}}) {
    auto r = buildProviderChatCompletionRequest(MakeTask("m", bad), std::nullopt);
    EXPECT_EQ(r ? "<built>" : r.error().Message(), "invalid messages in request data");
  }
}

TEST(ProviderRequestTest, ToolCallsInMessages) {
  // Arguments are JSON carried as text, so the escaped quotes have to come through the conversion
  // unchanged. The second message uses the same call with its arguments as a real object.
  const JSON call = {{"id", "c1"},
                     {"type", "function"},
                     {"function", {{"name", "f"}, {"arguments", "{\"a\":1}"}}}};
  JSON objectArgs = call;
  objectArgs["function"]["arguments"] = {{"a", 1}};
  auto built = buildProviderChatCompletionRequest(
      MakeTask("m", {{"messages",
                      {{{"role", "assistant"}, {"tool_calls", {call}}},
                       {{"role", "assistant"}, {"tool_calls", {objectArgs}}},
                       {{"role", "tool"},
                        {"tool_call_id", "c1"},
                        {"name", "f"},
                        {"content", "42"},
                        {"function_call", "not an object"}},
                       {{"role", 7}, {"content", {{{"type", "text"}, {"text", "parts"}}}}}}}}),
      std::nullopt);
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->Messages.size(), 4u);
  // Members of other types read as empty: content parts reach the back-end
  // only through "images".
  EXPECT_EQ(built->Messages[3].MarshalJSON().value_or(""), R"({"role":"","content":""})");
  // "content" is written even when it is empty, while "tool_calls", "tool_call_id" and "name"
  // appear only when they hold something. The previous expectation shows the same for a message
  // with nothing set.
  EXPECT_EQ(built->Messages[0].MarshalJSON().value_or(""),
            R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
            R"("function":{"name":"f","arguments":"{\"a\":1}"}}]})");
  // Arguments that are not text cannot be converted: no tool calls at all.
  EXPECT_TRUE(built->Messages[1].ToolCalls.empty());
  // The "function_call" that is not an object is dropped and the rest of the message is kept.
  EXPECT_EQ(built->Messages[2].MarshalJSON().value_or(""),
            R"({"role":"tool","content":"42","tool_call_id":"c1","name":"f"})");
}

TEST(ProviderRequestTest, ImagesBecomeCheckedDataURLs) {
  // The image must be longer than the part that gets checked. 56 + 600 = 656 bytes encode to 876
  // characters, well over 684, which themselves decode to 513 bytes (171 groups of four).
  const std::string longPNG = Base64(kPNG + std::string(600, 'x'));
  ASSERT_GT(longPNG.size(), 684u);
  struct Case {
    const char* name;
    std::string image;
    std::string want;  // the data URL, or the error
  };
  // The media type comes from the decoded leading bytes, not from anything the task says. A value
  // that already starts as an image data URL is returned untouched, so even the undecodable "@@"
  // passes. A data URL of another kind gets no such treatment and fails as base64. In the last
  // case the "!!!" lies beyond the checked part, so it is sent along as it stands.
  const std::vector<Case> cases = {
      {"png", Base64(kPNG), "data:image/png;base64," + Base64(kPNG)},
      {"jpeg", Base64(kJPEG), "data:image/jpeg;base64," + Base64(kJPEG)},
      {"gif", Base64(kGIF), "data:image/gif;base64," + Base64(kGIF)},
      {"webp", Base64(kWebP), "data:image/webp;base64," + Base64(kWebP)},
      {"data URL as given", "data:image/x-anything;base64,@@", "data:image/x-anything;base64,@@"},
      {"text file", Base64("just some text\n"), "unsupported image media type"},
      {"remote URL", "https://example.com/cat.png",
       "remote image URLs are not supported by vantor"},
      {"other scheme data URL", "data:text/plain;base64,aGk=", "invalid base64 image data"},
      {"not base64", "!!!!" + Base64(kPNG), "invalid base64 image data"},
      {"too short", "iV", "invalid base64 image data"},
      {"only the leading 684 characters are checked", longPNG.substr(0, 684) + "!!!",
       "data:image/png;base64," + longPNG.substr(0, 684) + "!!!"},
  };
  for (const auto& c : cases) {
    auto url = providerImageDataURL(c.image);
    EXPECT_EQ(url ? *url : url.error().Message(), c.want) << c.name;
  }

  // The text becomes the first part and the images follow it, so a message with images has its
  // text inside the list of parts.
  auto parts = providerImageContentParts("look", JSON::array({Base64(kPNG)}));
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(JSON(*parts),
            JSON::parse(R"([{"type":"text","text":"look"},{"type":"image_url","image_url":)"
                        R"({"url":"data:image/png;base64,)" +
                        Base64(kPNG) + R"("}}])"));
  // Without images there are no parts at all, not even one for the text "look". An empty list
  // therefore means that the message keeps its plain text content.
  EXPECT_TRUE(providerImageContentParts("look", JSON::array())->empty());
  // The two errors tell apart a list with an entry that is not text and an "images" member that is
  // not a list.
  EXPECT_EQ(providerImageContentParts("", JSON::array({1})).error().Message(),
            "invalid image data in task");
  EXPECT_EQ(providerImageContentParts("", "x").error().Message(), "invalid images field in task");
}

TEST(ProviderRequestTest, ThinkingControlsAndVLLMNames) {
  struct Case {
    JSON data;
    std::optional<bool> want;
  };
  // The answer has three values: on, off, and no value when the task does not say, which leaves
  // the choice to the node's setting. Text is matched without regard to case or surrounding
  // spaces, so " OFF " means off. A "thinking" type of "disabled" gives off even beside a "think"
  // of "enabled". An empty type, a null, or an effort of "minimal" counts as saying nothing.
  const std::vector<Case> cases = {
      {{{"think", "high"}}, true},
      {{{"think", " OFF "}}, false},
      {{{"think", "enabled"}, {"thinking", {{"type", "disabled"}}}}, false},
      {{{"thinking", {{"type", "enabled"}}}}, true},
      {{{"thinking", {{"type", ""}}}}, std::nullopt},
      {{{"reasoning_effort", "none"}}, false},
      {{{"reasoning_effort", "minimal"}}, std::nullopt},
      {{{"think", 1}, {"thinking", true}}, true},
      {{{"think", nullptr}}, std::nullopt},
      {JSON::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(taskThinkingEnabled(c.data), c.want) << c.data.dump();

  // One name is replaced by an alias, and other names only lose their "vllm/" prefix. The bare
  // prefix is returned whole, since cutting it would leave an empty model name, and a name without
  // the prefix is unchanged.
  EXPECT_EQ(normalizeVLLMModelName("vllm/qwen36-35b-heretic"), "qwen36-fast");
  EXPECT_EQ(normalizeVLLMModelName("vllm/llama"), "llama");
  EXPECT_EQ(normalizeVLLMModelName("vllm/"), "vllm/");
  EXPECT_EQ(normalizeVLLMModelName("other"), "other");
}

TEST(ProviderResultTest, OneAnswerAndTheStreamedObject) {
  auto answer = providers::openai::DecodeChatResponse(
      R"({"model":"m","choices":[{"message":{"content":"","reasoning":"abc","tool_calls":)"
      R"([{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}}],)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  ASSERT_TRUE(answer.has_value());
  // The answer's content is empty, so the reasoning "abc" stands in for it and also appears as
  // "thinking". The back-end gave no finish reason, and "stop" is filled in.
  EXPECT_EQ(providerChatResult(*answer),
            JSON::parse(R"({"choices":[{"index":0,"finish_reason":"stop","message":{"role":)"
                        R"("assistant","content":"abc","tool_calls":[{"id":"c","type":"function",)"
                        R"("function":{"name":"f","arguments":"{}"}}]}}],"content":"abc",)"
                        R"("thinking":"abc","usage":{"prompt_tokens":1,"completion_tokens":2,)"
                        R"("total_tokens":3}})"));
  // An answer without choices still gives one complete choice with empty content and a usage of
  // zeros, so a reader of the result finds the same members as usual.
  EXPECT_EQ(providerChatResult({}),
            JSON::parse(R"({"choices":[{"index":0,"finish_reason":"stop","message":{"role":)"
                        R"("assistant","content":""}}],"content":"",)"
                        R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"));
  // The arguments are content, thinking, finish reason, then prompt, completion and total tokens.
  // The content is repeated as "output", and the empty arguments of the function call are left out
  // of its JSON.
  EXPECT_EQ(providerResultData("x", "ab", "length", 4, 6, 10,
                               {.FunctionCall = providers::openai::FunctionCall{"g", ""}}),
            JSON::parse(R"({"content":"x","output":"x","prompt_tokens":4,"completion_tokens":6,)"
                        R"("total_tokens":10,"thinking":"ab","choices":[{"index":0,)"
                        R"("finish_reason":"length","message":{"role":"assistant","content":"x",)"
                        R"("reasoning_content":"ab","function_call":{"name":"g"}}}]})"));
}

// ---- the handlers ------------------------------------------------------------------

std::string Delta(const std::string& delta, const std::string& extra = "") {
  // The second argument is spliced in directly after the delta's value, so it has to bring its own
  // leading comma. An empty delta with a finish reason gives
  // {"choices":[{"delta":{},"finish_reason":"stop"}]}.
  return Data(R"({"choices":[{"delta":)" + delta + extra + "}]}");
}

// One fake server stands for the vLLM back-end and for both mapped providers. The tests tell them
// apart by the path and the authorization header of the recorded requests.
class ProviderHandlerTest : public ::testing::Test {
 protected:
  // The configuration must be filled in before the worker is built from it. "qwen" is deliberately
  // both a vLLM model and a provider mapping, and the mapping points to "/other", so a task routed
  // the wrong way shows in the request path.
  void SetUp() override {
    cfg.Ollama.Enabled = false;
    cfg.Client.Name = "n";
    cfg.VLLM.URL = fake.URL("/v1");
    cfg.VLLM.Enabled = true;
    cfg.VLLM.Models = {"qwen"};
    cfg.Providers.Mappings["prov:"] = {fake.URL(), "sk-provider-key", 5s};
    cfg.Providers.Mappings["qwen"] = {fake.URL("/other"), "", 5s};
    worker = std::make_unique<Worker>(cfg);
  }

  // Returns only when the task is finished, so a test that feeds a stream step by step has to call
  // it on another thread.
  DispatchResult Run(const Task& task) {
    return worker->DispatchTask(base::Context::Background(), task);
  }
  // Gives a null JSON when no request has arrived yet.
  JSON LastBody() const {
    auto seen = fake.Requests();
    return seen.empty() ? JSON() : JSON::parse(seen.back().body);
  }

  // Declared before the worker so that it is destroyed after it: the server outlives the object
  // that sends requests to it.
  FakeOpenAI fake;
  config::Config cfg;
  std::unique_ptr<Worker> worker;
};

TEST_F(ProviderHandlerTest, ProviderChatOnOneAnswer) {
  fake.SetReply("/v1/chat/completions", 200,
                R"({"model":"m","choices":[{"message":{"role":"assistant","content":"hello"},)"
                R"("finish_reason":"stop"}],"usage":{"prompt_tokens":2,"completion_tokens":1,)"
                R"("total_tokens":3}})");
  auto got = Run(MakeTask("prov:m", {{"messages", Messages({{"role", "user"}, {"content", "hi"}})},
                                     {"max_tokens", 5}}));
  ASSERT_FALSE(got.errorMessage) << *got.errorMessage;
  EXPECT_EQ(got.result->at("content"), "hello");
  EXPECT_EQ(got.result->at("usage").at("total_tokens"), 3);
  // Taken from the usage's completion_tokens, not from the total of 3.
  EXPECT_EQ(got.generatedTokens, 1);
  // The whole body is compared, so members the task did not set must not be sent. The model name
  // goes out with its "prov:" prefix still on it.
  EXPECT_EQ(LastBody(), JSON::parse(R"({"model":"prov:m","max_tokens":5,)"
                                    R"("messages":[{"role":"user","content":"hi"}]})"));
  EXPECT_EQ(fake.Requests().back().auth, "Bearer sk-provider-key");

  // The new reply takes the place of the earlier one for this path. The task's error then carries
  // the handler's own prefix, the HTTP status and the body of the reply.
  fake.SetReply("/v1/chat/completions", 500, "boom");
  got = Run(MakeTask("prov:m", {{"messages", Messages({{"role", "user"}, {"content", "hi"}})}}));
  EXPECT_EQ(got.errorMessage.value_or(""),
            "provider chat failed: chat failed with status 500: boom");
}

TEST_F(ProviderHandlerTest, BadInputFailsBeforeAnyRequest) {
  // In the fourth case the entry "a" comes first and is no valid image either, yet the error
  // reported is the one for the number 2 after it.
  const std::vector<std::pair<JSON, std::string>> cases = {
      {{{"messages", Messages({{"role", "user"}, {"images", {"https://x.test/cat.png"}}})}},
       "remote image URLs are not supported by vantor"},
      {{{"messages", Messages({{"role", "user"}, {"images", {Base64("plain text file")}}})}},
       "unsupported image media type"},
      {{{"messages", Messages({{"role", "user"}, {"images", {"%%%%"}}})}},
       "invalid base64 image data"},
      {{{"messages", Messages({{"role", "user"}, {"images", {"a", 2}}})}},
       "invalid image data in task"},
      {{{"messages", "not a list"}}, "invalid messages in request data"},
  };
  for (const auto& [data, error] : cases) {
    EXPECT_EQ(Run(MakeTask("prov:m", data)).errorMessage.value_or(""), error);
  }
  // A rejected task must cost the back-end nothing, so no case may have sent a request.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(ProviderHandlerTest, VLLMChatSendsTheUpstreamNameAndTheThinkingSwitch) {
  fake.SetReply("/v1/chat/completions", 200, R"({"choices":[{"message":{"content":"ok"}}]})");
  const JSON messages = Messages({{"role", "user"}, {"content", "hi"}});
  struct Case {
    JSON data;
    JSON kwargs;  // null: none sent
  };
  // What the task says about thinking is turned into the chat template's "enable_thinking"
  // argument. A task that says nothing sends no such argument at all, which differs from sending
  // false.
  const std::vector<Case> cases = {
      {{{"think", "high"}}, {{"enable_thinking", true}}},
      {{{"reasoning_effort", "none"}}, {{"enable_thinking", false}}},
      {JSON::object(), nullptr},
  };
  for (auto c : cases) {
    c.data["messages"] = messages;
    auto got = Run(MakeTask("qwen", c.data));  // vLLM wins over the provider mapping
    ASSERT_FALSE(got.errorMessage) << *got.errorMessage;
    const JSON body = LastBody();
    EXPECT_EQ(fake.Requests().back().path, "/v1/chat/completions");
    EXPECT_EQ(body.value("chat_template_kwargs", JSON()), c.kwargs) << c.data.dump();
    EXPECT_EQ(body["model"], "qwen");
  }
  // This name is not among the configured models; its "vllm/" prefix is enough to route it. The
  // server sees the alias and not the name in the task.
  Run(MakeTask("vllm/qwen36-35b-heretic", {{"messages", messages}}));
  EXPECT_EQ(LastBody()["model"], "qwen36-fast");
}

// With thinking switched off on the node, a vLLM task that says nothing about
// thinking is sent with the switch off, a chat and a tokenize request alike;
// what the task asks for still wins.
TEST_F(ProviderHandlerTest, VLLMThinkingSwitchedOffByTheNodeForChatAndTokenize) {
  // The fixture's worker was built with the old setting, so a new one is made from the changed
  // configuration.
  cfg.VLLM.DisableThinking = true;
  worker = std::make_unique<Worker>(cfg);
  fake.SetReply("/v1/chat/completions", 200, R"({"choices":[{"message":{"content":"ok"}}]})");
  fake.SetReply("/tokenize", 200, R"({"count":5,"max_model_len":8192})");
  const JSON off = {{"enable_thinking", false}};
  const JSON on = {{"enable_thinking", true}};
  const JSON messages = Messages({{"role", "user"}, {"content", "hi"}});
  struct Case {
    std::string type;
    JSON data;
    JSON kwargs;
  };
  // The fourth case brings its own template arguments without the thinking switch. That does not
  // count as asking for thinking: the node's switch is sent, and the task's "x" is not in the
  // request.
  const std::vector<Case> cases = {
      {"chat_completion", {{"messages", messages}}, off},
      {"chat_completion", {{"messages", messages}, {"think", true}}, on},
      {"tokenize", {{"prompt", "hi"}}, off},
      {"tokenize", {{"prompt", "hi"}, {"chat_template_kwargs", {{"x", 1}}}}, off},
      {"tokenize", {{"prompt", "hi"}, {"think", "high"}}, on},
  };
  for (const auto& c : cases) {
    auto got = Run(MakeTask("qwen", c.data, c.type));
    ASSERT_FALSE(got.errorMessage) << *got.errorMessage;
    EXPECT_EQ(LastBody().value("chat_template_kwargs", JSON()), c.kwargs) << c.data.dump();
  }
}

TEST_F(ProviderHandlerTest, TokenizeTasksAreRouted) {
  fake.SetReply("/tokenize", 200, R"({"count":5,"max_model_len":8192})");
  // The model "x" inside the data is overwritten by the task's own model, less its prefix. "think"
  // is sent on as it was and is also translated into the template argument.
  auto got =
      Run(MakeTask("vllm/llama", {{"prompt", "hi"}, {"model", "x"}, {"think", "off"}}, "tokenize"));
  ASSERT_FALSE(got.errorMessage) << *got.errorMessage;
  EXPECT_EQ(*got.result, (JSON{{"count", 5}, {"max_model_len", 8192}}));
  EXPECT_EQ(LastBody(), JSON::parse(R"({"prompt":"hi","model":"llama","think":"off",)"
                                    R"("chat_template_kwargs":{"enable_thinking":false}})"));

  // With the first path answering 404, the tokenizer request is tried again under "/v1". That
  // reply names its number "input_tokens", which the result gives as "count" like any other.
  fake.SetReply("/tokenize", 404, "");
  fake.SetReply("/v1/tokenize", 200, R"({"input_tokens":2})");
  got = Run(MakeTask("prov:m", {{"prompt", "hi"}}, "tokenize"));
  ASSERT_FALSE(got.errorMessage) << *got.errorMessage;
  EXPECT_EQ(got.result->at("count"), 2);
  EXPECT_EQ(fake.Requests().back().path, "/v1/tokenize");
  // "llama3" is no vLLM model and fits no provider mapping, so there is no tokenizer to ask and
  // the task fails with a message.
  EXPECT_EQ(Run(MakeTask("llama3", {{"prompt", "hi"}}, "tokenize")).errorMessage.value_or(""),
            "provider tokenizer is not supported");
}

// Streamed chats against a real persistent engine client on the fake engine.
class ProviderStreamingTest : public ProviderHandlerTest {
 protected:
  // The order matters: the base builds the worker, the engine must be running before its address
  // is used, and the client is started before the worker gets it.
  void SetUp() override {
    ProviderHandlerTest::SetUp();
    engine.Start();
    taskengineclient::PersistentClientTimings t;
    t.connectWait = 2s;
    t.chunkDonePause = 20ms;
    auto made = taskengineclient::NewPersistentGRPCClient(engine.Address(), "token",
                                                          {taskengineclient::WithTimings(t)});
    ASSERT_TRUE(made.has_value());
    client = *made;
    ASSERT_TRUE(client->Start().has_value());
    worker->SetEngineClient(client);
  }
  // A failed assertion in SetUp still leads here, possibly before the client was made, hence the
  // check. Closing the events ends the server's stream before the client goes away.
  void TearDown() override {
    fake.Events()->Close();
    if (client) client->Close();
  }

  // The chat blocks until its stream ends, while the test has to send the events meanwhile. The
  // explicit async policy matters: a deferred call would not begin until get(), and a wait for
  // chunks before that would see none.
  std::future<DispatchResult> Start(const std::string& model) {
    return std::async(std::launch::async, [this, model] {
      return Run(MakeTask(model, {{"messages", Messages({{"role", "user"}, {"content", "hi"}})},
                                  {"stream", true}}));
    });
  }
  // The closing chunk marked done is left out, so the list holds just the texts, in the order the
  // engine recorded them.
  std::vector<std::string> Chunks() const {
    std::vector<std::string> out;
    for (const auto& m : engine.MessagesOf(ClientMessage::kResultChunk)) {
      if (!m.message.result_chunk().done()) out.push_back(m.message.result_chunk().content_chunk());
    }
    return out;
  }
  // Counts the same chunks as Chunks() and gives false if fewer than n have come within ten
  // seconds.
  bool WaitForChunks(size_t n) const {
    return engine.WaitFor(
        [&](const std::vector<FakeEngine::Received>& all) {
          size_t count = 0;
          for (const auto& m : all) {
            // The engine's record holds messages of other kinds too. For those, result_chunk()
            // would give an empty default message that is not done, so without the first check
            // they would be counted as chunks.
            count += m.message.has_result_chunk() && !m.message.result_chunk().done();
          }
          return count >= n;
        },
        10s);
  }

  // Being a member, it exists before SetUp runs and so is in place when the tasks log their
  // messages.
  base::LogCapture logs;
  FakeEngine engine;
  std::shared_ptr<taskengineclient::PersistentGRPCClient> client;
};

TEST_F(ProviderStreamingTest, ChunksOnChangeAndTheRelaySubmitsTheResult) {
  auto run = Start("prov:m");
  // Each chunk is at the engine while the server still streams.
  fake.Events()->Send(Delta(R"({"reasoning":"a"})"));
  ASSERT_TRUE(WaitForChunks(1));
  fake.Events()->Send(Delta(R"({"reasoning":"b"})"));
  ASSERT_TRUE(WaitForChunks(2));
  fake.Events()->Send(Delta(R"({"content":"x"})"));
  ASSERT_TRUE(WaitForChunks(3));
  // A finish reason alone changes nothing and does not end the relay.
  fake.Events()->Send(Delta("{}", R"(,"finish_reason":"stop")"));
  // Text that comes after the finish reason still belongs to the answer, and the same event
  // carries the usage. Ending at the finish reason would lose both the "y" and the token counts.
  fake.Events()->Send(Data(R"({"choices":[{"delta":{"content":"y"}}],"usage":{"prompt_tokens":3,)"
                           R"("completion_tokens":4,"total_tokens":7}})"));
  fake.Events()->Send("data: [DONE]\n\n");
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  const DispatchResult got = run.get();
  ASSERT_FALSE(got.errorMessage) << *got.errorMessage;
  // The relay has already submitted the full result to the engine, so the dispatch itself returns
  // an empty object and not a second copy.
  EXPECT_EQ(*got.result, JSON::object());
  EXPECT_EQ(got.generatedTokens, 4) << "the usage event's completion_tokens";
  // The engine reads the stream on its own threads: wait for the done chunk and the result.
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kResultChunk, 5, 10s));
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kSubmitResult, 1, 10s));
  // A chunk carries the whole text so far, not just the new piece, with the reasoning inside think
  // tags: "a" then "b" gives "ab" within one pair of tags, and the content follows after it.
  EXPECT_EQ(Chunks(), (std::vector<std::string>{"<think>a</think>", "<think>ab</think>",
                                                "<think>ab</think>x", "<think>ab</think>xy"}));
  const auto submits = engine.MessagesOf(ClientMessage::kSubmitResult);
  ASSERT_EQ(submits.size(), 1u);
  const auto& submitted = submits[0].message.submit_result();
  const JSON result = JSON::parse(submitted.result_data());
  // The submitted result keeps reasoning and content apart, so the think tags of the chunks do not
  // appear in its content.
  EXPECT_EQ(result["content"], "xy");
  EXPECT_EQ(result["output"], "xy");
  EXPECT_EQ(result["thinking"], "ab");
  EXPECT_EQ(result["total_tokens"], 7);
  EXPECT_EQ(result["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(result["choices"][0]["message"]["reasoning_content"], "ab");
  EXPECT_TRUE(
      logs.Contains("Finish reason received for task t1 (stop); waiting for provider [DONE]"));
}

TEST_F(ProviderStreamingTest, ProviderFailureEndsTheTask) {
  fake.SetReply("/v1/chat/completions", 500, "overloaded");
  auto got = Start("prov:m").get();
  // The prefix names streaming, unlike that of the chat answered in one piece.
  EXPECT_EQ(got.errorMessage.value_or(""),
            "provider chat streaming failed: chat failed with status 500: overloaded");
  // The failure is reported through the returned error alone, so the relay must not have submitted
  // a result of its own.
  EXPECT_TRUE(engine.MessagesOf(ClientMessage::kSubmitResult).empty());
}

}  // namespace
}  // namespace vantor::worker
