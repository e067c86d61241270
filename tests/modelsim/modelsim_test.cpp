/*
 * Checks a simulated model server over real HTTP: the same question is asked streamed and in one
 * object through the Ollama, OpenAI and Zelvo interfaces, and the texts, token counts and failures
 * are compared. Most tests use the fixture, which starts a simulator inside the test process; its
 * request helpers take the address from that simulator, so Start has to come first. Requests go
 * either through the Ollama client or as raw JSON where the exact bytes, events or status matter.
 * Timing tests hand the simulator a clock that the test moves itself, so they check deadlines and
 * not elapsed time. The last tests run the built program as a child process and judge its output
 * and exit status.
 */
#include "modelsim/simulator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/json.h"
#include "httpclient/client.h"
#include "modelsim/text.h"
#include "providers/ollama/client.h"

namespace vantor::modelsim {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ollama = providers::ollama;

// Start serves this model when a test names none. The raw JSON bodies below spell the name out as
// "sim-1b", so a change here has to be made there too.
constexpr char kModel[] = "sim-1b";
// Bound on every wait for something the simulator does on its own.
constexpr auto kWait = 5s;
// Bound on Stop(); below the server's keep-alive time, which an idle kept-alive
// connection would otherwise make it wait out.
constexpr auto kStopBound = 3s;

// A clock that moves only when told, and shows who sleeps until when.
class ManualClock : public Clock {
 public:
  // Deadlines in the tests are computed from this constant, for example kStart + 1h for the first
  // token of an answer with a one-hour delay, so they match exactly what the simulator asks
  // SleepUntil for.
  static constexpr TimePoint kStart = TimePoint{} + 1h;

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The deadline is listed and the wait begun under one hold of the lock, so an Advance cannot
  // slip in between and be missed. A deadline already reached returns without blocking but still
  // counts in sleeps_. The result is false once Interrupt has been called, even if the deadline
  // has been reached as well.
  bool SleepUntil(TimePoint deadline) override {
    std::unique_lock lock(mu_);
    ++sleeps_;
    sleepers_.push_back(deadline);
    // Wakes WaitSleeper, which shares this condition variable with the sleepers. Because the
    // waiters have different conditions, each change uses notify_all; waking a single thread could
    // pick one whose condition still fails.
    changed_.notify_all();
    changed_.wait(lock, [&] { return interrupted_ || now_ >= deadline; });
    // Takes out one entry equal to this deadline. Two threads sleeping until the same moment have
    // two equal entries, so it does not matter which of them goes; the search finds one because
    // this call added its own.
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), deadline));
    changed_.notify_all();
    return !interrupted_;
  }
  // The flag is never cleared: sleepers wake now, and each later SleepUntil returns false at once.
  void Interrupt() override {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    changed_.notify_all();
  }

  // Wakes the sleepers to check their own deadlines again and returns without waiting for them, so
  // Sleepers() may still list a deadline that has just been reached.
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    changed_.notify_all();
  }
  // Waits until a thread sleeps until exactly `deadline`.
  bool WaitSleeper(TimePoint deadline) {
    // The match is exact, so a simulator that sleeps until a slightly different moment makes this
    // return false after kWait. Once it returns true, the thread is known to be waiting, and the
    // test can check that nothing was sent before it moves the clock.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] {
      return std::find(sleepers_.begin(), sleepers_.end(), deadline) != sleepers_.end();
    });
  }
  std::vector<TimePoint> Sleepers() {
    std::lock_guard lock(mu_);
    return sleepers_;
  }
  // Counts the calls of SleepUntil so far, including those that returned at once, so zero means
  // the simulator never asked to sleep at all.
  size_t Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  // Guards the fields below, which the test thread and the simulator's threads both use.
  std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_ = kStart;
  std::vector<TimePoint> sleepers_;
  size_t sleeps_ = 0;
  bool interrupted_ = false;
};

ollama::ChatRequest UserChat(const std::string& text, const std::string& model = kModel) {
  return {.Model = model, .Messages = {{.Role = "user", .Content = text}}};
}

std::string Join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// The payloads of the "data: " lines of an event stream.
std::vector<std::string> Events(const std::string& body) {
  // Blank lines between events and other fields drop out because they lack the prefix: "data:
  // a\n\ndata: [DONE]\n\n" gives "a" and "[DONE]". A last line without a newline is still taken,
  // up to the end of the body.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(start, end - start);
    if (line.starts_with("data: ")) out.push_back(line.substr(6));
    start = end + 1;
  }
  return out;
}

// Start has to succeed before the other helpers are used, since they dereference sim_. An ASSERT
// inside Start leaves only Start, not the test that called it.
class SimulatorTest : public ::testing::Test {
 protected:
  void Start(Options options = {}) {
    if (options.Models.empty()) options.Models = {kModel};
    // A second Start in the same test replaces the simulator: the new one is constructed first,
    // then the assignment destroys the old one. The failure-rate test relies on this to run one
    // simulator per seed.
    sim_ = std::make_unique<Simulator>(std::move(options));
    auto started = sim_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
  }

  ollama::Client Ollama(base::Duration timeout = kWait) const {
    return ollama::Client(sim_->BaseURL(), "", timeout);
  }

  // POSTs `body` to `path` and reads the whole answer.
  httpclient::Response Post(const std::string& path, const std::string& body) const {
    // Only a failed exchange counts as a test failure here; an answer with status 400 or 404 is
    // returned like any other for the caller to judge. After a failed exchange the caller gets a
    // default Response, so the test goes on to its own checks.
    auto req = httpclient::NewRequest(nullptr, "POST", sim_->BaseURL() + path, body);
    EXPECT_TRUE(req.has_value());
    auto resp = http_.Do(*req);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp.value_or(httpclient::Response{});
  }
  httpclient::Response Get(const std::string& path) const {
    auto req = httpclient::NewRequest(nullptr, "GET", sim_->BaseURL() + path);
    auto resp = http_.Do(*req);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp.value_or(httpclient::Response{});
  }

  httpclient::Client http_{{.Timeout = kWait}};
  std::unique_ptr<Simulator> sim_;
};

// ---- answers -------------------------------------------------------------------

TEST(AnswerTextTest, TokensAreFixedPerSeedAndMixInTheInput) {
  // The first argument fixes the choice of tokens and the second supplies words to mix in: "hi"
  // and "ho" in the seed must give different answers, though the input "zebra" is the same.
  const auto a = AnswerTokens("m\nuser: hi", "zebra", 200);
  EXPECT_EQ(a, AnswerTokens("m\nuser: hi", "zebra", 200));
  EXPECT_NE(a, AnswerTokens("m\nuser: ho", "zebra", 200));
  ASSERT_EQ(a.size(), 200u);
  // Each token but the first carries its own leading space, so plain joining gives readable text,
  // and counting the joined text gives the 200 tokens back.
  EXPECT_NE(a[0][0], ' ');
  for (size_t i = 1; i < a.size(); ++i) EXPECT_EQ(a[i][0], ' ') << i;
  EXPECT_TRUE(a.back().ends_with("."));
  EXPECT_NE(std::find(a.begin(), a.end(), " zebra"), a.end()) << "no word of the input";
  // A shorter answer is the start of the longer one.
  const auto shorter = AnswerTokens("m\nuser: hi", "zebra", 10);
  // The last token is left out of the comparison because an answer's final token ends in a full
  // stop: nine of the ten tokens must match the start of the long answer.
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end() - 1, a.begin()));
  EXPECT_EQ(CountTokens(Join(a)), 200);

  EXPECT_EQ(EmbeddingFor("x", 16), EmbeddingFor("x", 16));
  EXPECT_NE(EmbeddingFor("x", 16), EmbeddingFor("y", 16));
  const auto v = EmbeddingFor("x", 16);
  // A shorter embedding is the start of a longer one for the same text, so the size asked for does
  // not change the numbers. The set then shows that the 16 numbers are all different.
  EXPECT_EQ(std::vector<double>(v.begin(), v.begin() + 4), EmbeddingFor("x", 4));
  EXPECT_EQ(std::set<double>(v.begin(), v.end()).size(), 16u) << "later numbers repeat";
}

TEST_F(SimulatorTest, OllamaChatAndGenerateInLinesAndInOneObject) {
  Start({.AnswerTokens = 12});
  const auto client = Ollama();

  auto whole = client.Chat(nullptr, UserChat("tell me about rivers"));
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(CountTokens(whole->Message.Content), 12);
  EXPECT_EQ(whole->EvalCount, 12);
  // The prompt "tell me about rivers" counts as four tokens, one for each word.
  EXPECT_EQ(whole->PromptEvalCount, 4);
  EXPECT_EQ(whole->Model, kModel);

  // Nothing receives until ChatStream has returned, so the buffer needs room for the whole stream:
  // 13 lines here, 12 tokens and the done line. Raising AnswerTokens in such a test means checking
  // this size.
  auto lines = base::MakeChannel<ollama::ChatResponse>(64);
  auto streamed = client.ChatStream(nullptr, UserChat("tell me about rivers"), lines);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().Message();
  std::string text;
  size_t count = 0;
  // The stream is over by now, so the first receive without a value means that the lines are used
  // up, not that more are on their way.
  for (auto r = lines->TryRecv(); r.state == base::RecvState::kValue; r = lines->TryRecv()) {
    text += r.value->Message.Content;
    ++count;
    EXPECT_EQ(r.value->Done, count == 13) << count;
  }
  EXPECT_EQ(count, 13u) << "one line per token and the done line";
  EXPECT_EQ(text, whole->Message.Content) << "the same request, the same text";
  EXPECT_NE(client.Chat(nullptr, UserChat("tell me about stones"))->Message.Content, text);

  // Asks for the single object without the Ollama client, to see the fields as they are sent. The
  // text must equal the streamed one, as the form of the answer is not part of what fixes it.
  auto one = Post("/api/chat", R"({"model":"sim-1b","stream":false,)"
                               R"("messages":[{"role":"user","content":"tell me about rivers"}]})");
  ASSERT_EQ(one.StatusCode, 200);
  auto object = json::parse(one.Body);
  EXPECT_EQ(object["message"]["content"], text);
  EXPECT_EQ(object["done"], true);
  EXPECT_EQ(object["done_reason"], "stop");

  auto generated = client.Generate(nullptr, {.Model = kModel, .Prompt = "a poem"});
  ASSERT_TRUE(generated.has_value()) << generated.error().Message();
  EXPECT_EQ(CountTokens(generated->Response), 12);
  auto pieces = base::MakeChannel<ollama::CompletionResponse>(64);
  ASSERT_TRUE(client.GenerateStream(nullptr, {.Model = kModel, .Prompt = "a poem"}, pieces));
  std::string generatedText;
  for (auto r = pieces->TryRecv(); r.state == base::RecvState::kValue; r = pieces->TryRecv()) {
    generatedText += r.value->Response;
  }
  EXPECT_EQ(generatedText, generated->Response);
}

TEST_F(SimulatorTest, OllamaRequestLimitsThinkingAndModels) {
  Start({.Models = {kModel, "think-1b"}, .AnswerTokens = 8});

  // The request's own limit replaces the answer length.
  auto limited =
      Post("/api/chat", R"({"model":"sim-1b","stream":false,"options":{"num_predict":3},)"
                        R"("messages":[{"role":"user","content":"x"}]})");
  // The limit of 3 is below the configured 8, so the answer is cut to three tokens and reports
  // "length" where a full answer reports "stop".
  auto object = json::parse(limited.Body);
  EXPECT_EQ(CountTokens(object["message"]["content"].get<std::string>()), 3);
  EXPECT_EQ(object["eval_count"], 3);
  EXPECT_EQ(object["done_reason"], "length");

  // A thinking model reasons first, unless asked not to.
  const auto client = Ollama();
  auto thinking = client.Chat(nullptr, UserChat("why", "think-1b"));
  ASSERT_TRUE(thinking.has_value()) << thinking.error().Message();
  // Reasoning is a quarter of the answer length, 8 / 4 = 2 tokens, and comes on top of the 8
  // content tokens. Turning it off below must leave the content unchanged.
  EXPECT_EQ(CountTokens(thinking->Message.Thinking), 2);
  EXPECT_EQ(CountTokens(thinking->Message.Content), 8);
  auto request = UserChat("why", "think-1b");
  request.Think = json(false);
  auto plain = client.Chat(nullptr, request);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(plain->Message.Thinking, "");
  EXPECT_EQ(plain->Message.Content, thinking->Message.Content);

  // Models: the configured ones, then the pulled ones; others are not found.
  auto missing = client.Chat(nullptr, UserChat("x", "other"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      missing.error().Message(),
      R"(chat failed with status 404: {"error":"model \"other\" not found, try pulling it first"})");
  // Pulling adds the model to the running simulator, so the 404 check has to come before this
  // line. The same chat request succeeds afterwards, and the list shows the pulled name after the
  // configured ones.
  ASSERT_TRUE(client.PullModel("other").has_value());
  auto models = client.ListModels();
  ASSERT_TRUE(models.has_value()) << models.error().Message();
  std::vector<std::string> names;
  for (const auto& m : *models) names.push_back(m.Name);
  EXPECT_EQ(names, (std::vector<std::string>{kModel, "think-1b", "other"}));
  EXPECT_TRUE(client.Chat(nullptr, UserChat("x", "other")).has_value());

  auto embedded = client.Embeddings(nullptr, {.Model = kModel, .Input = json{"a", "b"}});
  ASSERT_TRUE(embedded.has_value()) << embedded.error().Message();
  EXPECT_EQ(embedded->Embeddings,
            (std::vector<std::vector<double>>{EmbeddingFor("a", 16), EmbeddingFor("b", 16)}));
  EXPECT_EQ(Get("/").Body, "Ollama is running");
}

TEST_F(SimulatorTest, OpenAIChatCompletionsModelsAndTokenizer) {
  Start({.Models = {kModel, "think-1b"}, .AnswerTokens = 6, .MaxModelLen = 4096});
  const std::string messages =
      R"("messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi there"}])";

  // The name is not among the configured models, yet this interface answers and echoes it, unlike
  // the Ollama chat, which gives 404 for an unknown model.
  auto whole = Post("/v1/chat/completions", R"({"model":"any-name",)" + messages + "}");
  ASSERT_EQ(whole.StatusCode, 200) << whole.Body;
  auto object = json::parse(whole.Body);
  EXPECT_EQ(object["object"], "chat.completion");
  EXPECT_EQ(object["model"], "any-name");
  const auto& choice = object["choices"][0];
  EXPECT_EQ(choice["message"]["role"], "assistant");
  const std::string text = choice["message"]["content"];
  EXPECT_EQ(CountTokens(text), 6);
  EXPECT_EQ(choice["finish_reason"], "stop");
  // The prompt count covers both messages: "be brief" and "hi there" are two tokens each, so 4 in
  // and 6 out make 10.
  EXPECT_EQ(object["usage"],
            (json{{"prompt_tokens", 4}, {"completion_tokens", 6}, {"total_tokens", 10}}));

  auto streamed =
      Post("/v1/chat/completions", R"({"model":"any-name","stream":true,)" + messages + "}");
  ASSERT_EQ(streamed.StatusCode, 200);
  EXPECT_EQ(httpclient::HeaderValue(streamed.Header, "Content-Type"), "text/event-stream");
  auto events = Events(streamed.Body);
  // Six token chunks, one last chunk with the finish reason and the usage, and the "[DONE]"
  // marker: 6 + 1 + 1 = 8. The indexes below rest on this order.
  ASSERT_EQ(events.size(), 8u) << streamed.Body;
  EXPECT_EQ(events.back(), "[DONE]");
  std::string joined;
  for (size_t i = 0; i < 6; ++i) {
    auto chunk = json::parse(events[i]);
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    EXPECT_TRUE(chunk["choices"][0]["finish_reason"].is_null());
    EXPECT_FALSE(chunk.contains("usage"));
    joined += chunk["choices"][0]["delta"]["content"].get<std::string>();
  }
  EXPECT_EQ(joined, text);
  auto last = json::parse(events[6]);
  EXPECT_EQ(last["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(last["usage"], object["usage"]);

  // Reasoning comes as "reasoning_content" deltas; the template switch turns it off.
  auto reasoning =
      Events(Post("/v1/chat/completions",
                  R"({"model":"think-1b","stream":true,"max_tokens":4,)" + messages + "}")
                 .Body);
  ASSERT_EQ(reasoning.size(), 7u);  // 1 reasoning, 4 content, last chunk, [DONE]
  EXPECT_TRUE(json::parse(reasoning[0])["choices"][0]["delta"].contains("reasoning_content"));
  // Index 0 is the reasoning, 1 to 4 the content, 5 the last chunk and 6 "[DONE]". The reason is
  // "length" because max_tokens of 4 cut the configured 6; the single reasoning token is a quarter
  // of that shortened length.
  EXPECT_EQ(json::parse(reasoning[5])["choices"][0]["finish_reason"], "length");
  auto plain =
      json::parse(Post("/v1/chat/completions",
                       R"({"model":"think-1b","chat_template_kwargs":{"enable_thinking":false},)" +
                           messages + "}")
                      .Body);
  EXPECT_FALSE(plain["choices"][0]["message"].contains("reasoning_content"));

  auto models = json::parse(Get("/v1/models").Body);
  EXPECT_EQ(models["data"][1]["id"], "think-1b");

  for (const std::string path : {"/tokenize", "/v1/tokenize"}) {
    auto counted = Post(path, R"({"model":"m","prompt":"one two three"})");
    EXPECT_EQ(json::parse(counted.Body), (json{{"count", 3}, {"max_model_len", 4096}})) << path;
  }
  // Chat messages are accepted in place of a prompt and count as in the usage above, 2 + 2 tokens.
  // A request with neither of them gets status 400.
  EXPECT_EQ(json::parse(Post("/tokenize", "{" + messages + "}").Body)["count"], 4);
  EXPECT_EQ(Post("/tokenize", R"({"model":"m"})").StatusCode, 400);
}

// What a provider relay has to put together: reasoning inside the content with
// its tags cut across events, and a tool call whose arguments arrive in pieces.
TEST_F(SimulatorTest, OpenAIThinkTagsAndToolCallsSplitOverEvents) {
  Start({.AnswerTokens = 8});
  const std::string user = R"("messages":[{"role":"user","content":"sea"}])";
  // Gives the first choice of each event and drops the closing "[DONE]", which is not JSON. The
  // element counts below therefore include the last chunk but not the marker.
  const auto deltas = [&](const std::string& path, const std::string& body) {
    std::vector<json> out;
    for (const auto& e : Events(Post(path, body).Body)) {
      if (e != "[DONE]") out.push_back(json::parse(e)["choices"][0]);
    }
    return out;
  };

  // Any path ending in /chat/completions answers (OpenRouter's, a gateway's).
  for (const std::string path : {"/v1/chat/completions", "/api/v1/chat/completions"}) {
    auto events = deltas(path, R"({"model":"m-think-tags","stream":true,)" + user + "}");
    std::string content;
    for (const auto& e : events) {
      const auto& delta = e["delta"];
      EXPECT_FALSE(delta.contains("reasoning_content")) << path;
      if (!delta.contains("content")) continue;
      const std::string piece = delta["content"];
      // The tags are looked for in each piece and then in the joined text: they must be absent
      // from the first and present in the second, which holds only if each tag is cut across
      // events.
      EXPECT_EQ(piece.find("<think>"), std::string::npos) << "a whole tag in one event";
      EXPECT_EQ(piece.find("</think>"), std::string::npos) << "a whole tag in one event";
      content += piece;
    }
    ASSERT_TRUE(content.starts_with("<think>")) << content;
    const size_t close = content.find("</think>");
    ASSERT_NE(close, std::string::npos) << content;
    // The offsets are the tag lengths: "<think>" has 7 characters and "</think>" has 8. What lies
    // between the tags is the reasoning, and what follows them is the answer.
    EXPECT_EQ(CountTokens(content.substr(7, close - 7)), 2);  // a quarter of 8
    EXPECT_EQ(CountTokens(content.substr(close + 8)), 8);
    auto whole = json::parse(
        Post(path, R"({"model":"m-think-tags",)" + user + "}").Body)["choices"][0]["message"];
    EXPECT_EQ(whole["content"], content) << path;
  }

  // Ends in a comma so that it can be put in front of the messages in the request body.
  const std::string tools =
      R"("tools":[{"type":"function","function":{"name":"lookup","parameters":{}}}],)";
  auto call = deltas("/v1/chat/completions", R"({"model":"m","stream":true,)" + tools + user + "}");
  ASSERT_EQ(call.size(), 5u);  // head, three argument pieces, the last chunk
  EXPECT_EQ(call[0]["delta"]["tool_calls"][0]["function"]["name"], "lookup");
  // Only the head event carries the call's id and name; the pieces after it are tied to the call
  // by index alone. The unstreamed answer to the same request must show the same id.
  const json id = call[0]["delta"]["tool_calls"][0]["id"];
  std::string arguments;
  for (size_t i = 1; i < 4; ++i) {
    const auto& piece = call[i]["delta"]["tool_calls"][0];
    EXPECT_EQ(piece["index"], 0);
    EXPECT_FALSE(piece.contains("id"));
    arguments += piece["function"]["arguments"].get<std::string>();
  }
  // The pieces are valid JSON only once joined. The query is the text of the user's message,
  // "sea".
  EXPECT_EQ(json::parse(arguments), (json{{"query", "sea"}}));
  EXPECT_EQ(call[4]["finish_reason"], "tool_calls");

  auto whole = json::parse(
      Post("/v1/chat/completions", R"({"model":"m",)" + tools + user + "}").Body)["choices"][0];
  EXPECT_EQ(whole["finish_reason"], "tool_calls");
  EXPECT_TRUE(whole["message"]["content"].is_null());
  EXPECT_EQ(whole["message"]["tool_calls"][0]["id"], id);
  EXPECT_EQ(whole["message"]["tool_calls"][0]["function"]["arguments"], arguments);

  // "tool_choice": "none" answers in text.
  auto text = json::parse(
      Post("/v1/chat/completions", R"({"model":"m","tool_choice":"none",)" + tools + user + "}")
          .Body)["choices"][0];
  EXPECT_EQ(text["finish_reason"], "stop");
  EXPECT_EQ(CountTokens(text["message"]["content"].get<std::string>()), 8);
}

TEST_F(SimulatorTest, ZelvoChatAndChatStream) {
  Start({.Models = {kModel}, .AnswerTokens = 5});
  const std::string request = R"({"prompt":"hello there","system_prompt":"be kind"})";

  auto whole = Post("/chat", request);
  ASSERT_EQ(whole.StatusCode, 200) << whole.Body;
  auto object = json::parse(whole.Body);
  const std::string text = object["response"];
  EXPECT_EQ(CountTokens(text), 5);
  // Without a path prefix the model is reported as "zelvo", whatever the configured list holds.
  EXPECT_EQ(object["model"], "zelvo");
  // The prompt and the system prompt are counted together, "hello there" and "be kind", 2 + 2.
  EXPECT_EQ(object["tokens_in"], 4);
  EXPECT_EQ(object["tokens_out"], 5);

  auto streamed = Post("/chat/stream", request);
  ASSERT_EQ(streamed.StatusCode, 200);
  auto frames = Events(streamed.Body);
  ASSERT_EQ(frames.size(), 6u) << streamed.Body;
  std::string joined;
  for (size_t i = 0; i < 5; ++i) {
    auto frame = json::parse(frames[i]);
    EXPECT_EQ(frame["type"], "token");
    joined += frame["token"].get<std::string>();
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(
      json::parse(frames[5]),
      (json{
          {"type", "done"},
          {"meta",
           {{"inputTokens", 4}, {"outputTokens", 5}, {"prefillTokens", 4}, {"model", "zelvo"}}}}));

  // A path prefix names the model; the model is part of what fixes the text.
  auto named = json::parse(Post("/think-7b/chat", request).Body);
  EXPECT_EQ(named["model"], "think-7b");
  EXPECT_NE(named["response"], text);
  // A quarter of 5 rounds down to one reasoning token. With thinking switched off the field stays
  // in the object as an empty string.
  EXPECT_EQ(CountTokens(named["think"].get<std::string>()), 1);
  auto off = json::parse(
      Post("/think-7b/chat",
           R"({"prompt":"hello there","system_prompt":"be kind","enable_thinking":false})")
          .Body);
  EXPECT_EQ(off["think"], "");
  EXPECT_EQ(Post("/chat", R"({"system_prompt":"x"})").StatusCode, 400);
}

// ---- failures ------------------------------------------------------------------

// Each interface, streamed and in one object, under each failure name.
TEST_F(SimulatorTest, FailuresByModelName) {
  Start({.Models = {"sim-fail-500", "sim-fail-404", "sim-fail-cut", "sim-fail-stall",
                    "sim-fail-error"},
         .AnswerTokens = 4});
  // The path and the body are both functions of the model name because the interfaces carry it in
  // different places: Ollama and OpenAI requests in the body, Zelvo requests in the path.
  struct Interface {
    std::string name;
    std::function<std::string(const std::string& model)> path;
    std::function<std::string(const std::string& model)> body;
    bool streamed;
    std::string separator;  // ends one piece of a stream
  };
  const auto chatBody = [](bool stream) {
    return [stream](const std::string& model) {
      return R"({"model":")" + model + R"(","stream":)" + (stream ? "true" : "false") +
             R"(,"messages":[{"role":"user","content":"hi"}]})";
    };
  };
  const auto fixed = [](std::string path) { return [path](const std::string&) { return path; }; };
  const auto zelvoPath = [](std::string suffix) {
    return [suffix](const std::string& model) { return "/" + model + suffix; };
  };
  const auto zelvoBody = [](const std::string&) { return std::string(R"({"prompt":"hi"})"); };
  const std::vector<Interface> interfaces = {
      {"ollama lines", fixed("/api/chat"), chatBody(true), true, "\n"},
      {"ollama object", fixed("/api/chat"), chatBody(false), false, ""},
      {"openai events", fixed("/v1/chat/completions"), chatBody(true), true, "\n\n"},
      {"openai object", fixed("/v1/chat/completions"), chatBody(false), false, ""},
      {"zelvo events", zelvoPath("/chat/stream"), zelvoBody, true, "\n\n"},
      {"zelvo object", zelvoPath("/chat"), zelvoBody, false, ""},
  };

  for (const auto& api : interfaces) {
    // Uses Stream, not Do, so that the status and the first pieces can be looked at while the body
    // is still open. The context matters only to the stall case, which cancels it.
    const auto send = [&](const std::string& model, const base::ContextPtr& ctx = nullptr) {
      auto req =
          httpclient::NewRequest(ctx, "POST", sim_->BaseURL() + api.path(model), api.body(model));
      return http_.Stream(*req);
    };
    // Reads until `n` pieces have come; what came, or the read's error.
    const auto readPieces = [&](httpclient::StreamedResponse& r, size_t n) {
      // With n = 0 this returns an empty string without reading. The single-object interfaces must
      // be called that way: their separator is empty, and the counting loop below would never move
      // past an empty match.
      std::string got;
      char buf[4096];
      size_t pieces = 0;
      while (pieces < n) {
        auto k = r.Read(buf, sizeof buf);
        if (!k) return "error: " + k.error().Message();
        if (*k == 0) break;
        got.append(buf, *k);
        // Counted again from the start after each read, since a separator such as "\n\n" may be
        // split between two reads.
        pieces = 0;
        for (size_t at = got.find(api.separator); at != std::string::npos;
             at = got.find(api.separator, at + api.separator.size())) {
          ++pieces;
        }
      }
      return got;
    };
    SCOPED_TRACE(api.name);

    for (const auto& [model, status] :
         std::vector<std::pair<std::string, int>>{{"sim-fail-500", 500}, {"sim-fail-404", 404}}) {
      auto r = send(model);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ((*r)->StatusCode(), status) << model;
      auto body = (*r)->ReadAll();
      ASSERT_TRUE(body.has_value());
      EXPECT_TRUE(json::parse(*body).contains("error")) << *body;
    }

    {  // The connection drops after the first token (one object: half way). The
       // drop may come before the client has taken the headers.
      auto r = send("sim-fail-cut");
      // Both outcomes are accepted: either the request itself fails, or it succeeds and the body
      // breaks off later. The error text is taken from whichever happened and has to be the same.
      std::string error = r ? "" : r.error().Message();
      if (r) {
        EXPECT_EQ((*r)->StatusCode(), 200);
        const std::string first = readPieces(**r, api.streamed ? 1 : 0);
        EXPECT_FALSE(first.starts_with("error")) << first;
        // Reading the rest must fail; a cut answer must not pass for a complete, shorter one.
        auto rest = (*r)->ReadAll();
        ASSERT_FALSE(rest.has_value());
        error = rest.error().Message();
      }
      EXPECT_EQ(error, "unexpected EOF");
    }

    {  // An error report after the first token, or instead of the object.
      auto r = send("sim-fail-error");
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ((*r)->StatusCode(), 200);
      auto body = (*r)->ReadAll();
      ASSERT_TRUE(body.has_value()) << body.error().Message();
      std::string report = *body;
      if (api.streamed) {
        // The stream holds one token and then the report, with no closing marker after it. For
        // Ollama lines that makes two newlines, and the report is what follows the first; for
        // events it is the second payload. A single object is the report as a whole.
        const auto pieces = api.separator == "\n" ? std::vector<std::string>{} : Events(*body);
        if (api.separator == "\n") {
          ASSERT_EQ(std::count(body->begin(), body->end(), '\n'), 2) << *body;
          report = body->substr(body->find('\n') + 1);
        } else {
          ASSERT_EQ(pieces.size(), 2u) << *body;
          report = pieces[1];
        }
      }
      EXPECT_NE(report.find("simulated model failure"), std::string::npos) << report;
    }

    {  // A stall lasts until the client goes away.
      const auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      // Sent from another thread because for a single object the call does not return while the
      // simulator stalls.
      auto pending =
          std::async(std::launch::async, [&, c = ctx] { return send("sim-fail-stall", c); });
      // Waits until the simulator is holding the answer; otherwise the checks below could run
      // before the stall has begun.
      ASSERT_TRUE(sim_->WaitStalls(1, kWait));
      // A stream sends its headers and first token before it stalls, so the request completes and
      // closing the response is what ends the stall. A single object stalls before its headers, so
      // the request is still pending and only cancelling the context can end it.
      if (api.streamed) {
        auto r = pending.get();
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        const std::string first = readPieces(**r, 1);
        EXPECT_FALSE(first.starts_with("error")) << first;
        EXPECT_EQ(sim_->Stalls(), 1u);
        (*r)->Close();
      } else {
        EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "headers before the stall";
        cancel();
        EXPECT_FALSE(pending.get().has_value());
      }
      EXPECT_TRUE(sim_->WaitStalls(0, kWait)) << "the stall outlived its client";
      cancel();
    }
  }
}

// ---- pace ----------------------------------------------------------------------

// Random failures: about the share asked for, the same ones for the same
// seed, none for model lists, and each drawn 500 is what the client sees.
TEST_F(SimulatorTest, FailRateFailsThatShareOfAnswersRepeatably) {
  // Stalls hold a connection until the client goes away: a short client
  // time-out ends them. Outcomes are judged by the draws, not by time.
  httpclient::Client quick({.Timeout = 100ms});
  const auto draws = [&](uint64_t seed) {
    // A new simulator for each run, so each sequence of draws starts from its seed and not from
    // where the last run stopped.
    Start({.AnswerTokens = 2, .FailRate = 0.5, .Seed = seed});
    std::vector<int> statuses;
    for (int i = 0; i < 120; ++i) {
      auto req =
          httpclient::NewRequest(nullptr, "POST", sim_->BaseURL() + "/v1/chat/completions",
                                 R"({"model":"m","messages":[{"role":"user","content":"x"}]})");
      auto r = quick.Do(*req);
      statuses.push_back(r ? r->StatusCode : -1);
    }
    // This request must not add a draw: the size check below compares the draws with the 120 chat
    // requests alone.
    EXPECT_EQ(Get("/api/tags").StatusCode, 200);
    auto drawn = sim_->Draws();
    sim_->Stop();
    EXPECT_EQ(drawn.size(), statuses.size());
    // A request the client gave up on (its time-out, -1) may be drawn after
    // the next one, which came on a new connection: so the 500s are counted,
    // not matched by position. Each 500 seen was drawn; each drawn one was
    // seen, unless the client had given up on it.
    const auto seen500 = std::count(statuses.begin(), statuses.end(), 500);
    const auto gaveUp = std::count(statuses.begin(), statuses.end(), -1);
    const auto drawn500 = std::count(drawn.begin(), drawn.end(), Failure::kServerError);
    // With 20 drawn and 3 requests that ended without an answer, between 17 and 20 must have been
    // seen. Dropped connections are recorded as -1 too, so they also widen the range.
    EXPECT_LE(seen500, drawn500);
    EXPECT_GE(seen500, drawn500 - gaveUp);
    return drawn;
  };
  const auto first = draws(7);
  const auto failed =
      std::count_if(first.begin(), first.end(), [](Failure f) { return f != Failure::kNone; });
  // Half of 120 is 60, and the bounds leave 30 on either side. As the seed is fixed, the count is
  // the same in each run and does not fail now and then.
  EXPECT_GT(failed, 30);
  EXPECT_LT(failed, 90);
  EXPECT_EQ(draws(7), first);
  EXPECT_NE(draws(8), first);
}

TEST_F(SimulatorTest, TokensFollowTheTimeToFirstTokenAndTheRate) {
  auto clock = std::make_shared<ManualClock>();
  Start({.TimeToFirstToken = 1s, .TokensPerSecond = 10, .AnswerTokens = 3, .PaceClock = clock});
  const TimePoint t0 = ManualClock::kStart;
  const auto client = Ollama();

  auto lines = base::MakeChannel<ollama::ChatResponse>(16);
  auto run = std::async(std::launch::async,
                        [&] { return client.ChatStream(nullptr, UserChat("x"), lines); });
  for (int i = 0; i < 3; ++i) {
    // The tokens are due at 1 s, 1.1 s and 1.2 s after the start: the first after the whole delay,
    // the others at a tenth of a second each for 10 tokens per second.
    const TimePoint due = t0 + 1s + i * 100ms;
    // Waiting for the sleeper first gives the next check its meaning: the simulator has reached
    // this token and is held, so an empty channel shows that it did not send early.
    ASSERT_TRUE(clock->WaitSleeper(due)) << "token " << i;
    EXPECT_EQ(lines->TryRecv().state, base::RecvState::kEmpty) << "token " << i << " came early";
    clock->Advance(due - clock->Now());
    auto line = lines->RecvFor(kWait);
    ASSERT_EQ(line.state, base::RecvState::kValue) << "token " << i;
    EXPECT_FALSE(line.value->Done);
  }
  // The done line follows the last token at once.
  auto done = lines->RecvFor(kWait);
  ASSERT_EQ(done.state, base::RecvState::kValue);
  EXPECT_TRUE(done.value->Done);
  EXPECT_TRUE(run.get().has_value());

  // One object comes when its last token would have.
  const TimePoint t1 = clock->Now();
  auto whole = std::async(std::launch::async, [&] {
    return Post("/api/chat", R"({"model":"sim-1b","stream":false,"messages":[]})").StatusCode;
  });
  ASSERT_TRUE(clock->WaitSleeper(t1 + 1s + 200ms));
  EXPECT_EQ(clock->Sleepers().size(), 1u);
  clock->Advance(1200ms);
  EXPECT_EQ(whole.get(), 200);
}

TEST_F(SimulatorTest, ZeroPaceNeverWaits) {
  auto clock = std::make_shared<ManualClock>();
  Start({.AnswerTokens = 50, .PaceClock = clock});
  auto lines = base::MakeChannel<ollama::ChatResponse>(64);
  ASSERT_TRUE(Ollama().ChatStream(nullptr, UserChat("x"), lines).has_value());
  // 50 tokens, the last chunk and "[DONE]" make 52 events.
  EXPECT_EQ(Events(Post("/v1/chat/completions",
                        R"({"model":"m","stream":true,"messages":[{"role":"user","content":"x"}]})")
                       .Body)
                .size(),
            52u);
  EXPECT_EQ(clock->Sleeps(), 0u);
}

TEST_F(SimulatorTest, StopEndsPacedAndStalledAnswers) {
  auto clock = std::make_shared<ManualClock>();
  // The clock is never advanced here, so the paced answer's sleep can end only through Interrupt,
  // not by reaching its deadline.
  Start({.Models = {kModel, "sim-fail-stall"}, .TimeToFirstToken = 1h, .PaceClock = clock});
  const auto client = Ollama(0s);
  auto lines = base::MakeChannel<ollama::ChatResponse>(64);
  auto paced = std::async(std::launch::async,
                          [&] { return client.ChatStream(nullptr, UserChat("x"), lines); });
  auto stalled = std::async(std::launch::async, [&] {
    auto req = httpclient::NewRequest(nullptr, "POST", sim_->BaseURL() + "/sim-fail-stall/chat",
                                      R"({"prompt":"x"})");
    return http_.Do(*req);
  });
  // Both answers have to be under way before Stop is called; a request that arrived later would
  // not show that Stop ends a running one.
  ASSERT_TRUE(sim_->WaitStalls(1, kWait));
  ASSERT_TRUE(clock->WaitSleeper(ManualClock::kStart + 1h)) << "the paced answer did not start";
  EXPECT_EQ(Get("/v1/models").StatusCode, 200);  // leaves an idle kept-alive connection

  // Runs in another thread so that the test can put a bound on how long it takes.
  auto stop = std::async(std::launch::async, [&] { sim_->Stop(); });
  ASSERT_EQ(stop.wait_for(kStopBound), std::future_status::ready) << "Stop hangs";
  EXPECT_EQ(sim_->Stalls(), 0u);
  auto pacedResult = paced.get();
  ASSERT_FALSE(pacedResult.has_value());
  // The drop can reach the client together with the headers or after them.
  EXPECT_NE(pacedResult.error().Message().find("unexpected EOF"), std::string::npos)
      << pacedResult.error().Message();
  EXPECT_EQ(lines->TryRecv().state, base::RecvState::kEmpty);
  auto stalledResult = stalled.get();
  ASSERT_FALSE(stalledResult.has_value());
  EXPECT_NE(stalledResult.error().Message().find("EOF"), std::string::npos)
      << stalledResult.error().Message();
}

// ---- write times ---------------------------------------------------------------

TEST_F(SimulatorTest, StampLogHoldsEachStreamedTokensWriteTime) {
  char path[] = "/tmp/modelsim-stamps-XXXXXX";
  // Replaces the X's in path with a unique name and creates the file. Only the name is needed, so
  // the descriptor is closed at once.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  Start({.AnswerTokens = 4, .StampLog = path});
  // Uses the system clock because the log's times are compared with times taken here, as
  // microseconds since the same epoch.
  const auto micros = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

  const int64_t before = micros();
  auto lines = base::MakeChannel<ollama::ChatResponse>(16);
  ASSERT_TRUE(Ollama().ChatStream(nullptr, UserChat("stamp me"), lines).has_value());
  std::vector<size_t> lengths;
  std::string text;
  for (auto r = lines->TryRecv(); r.state == base::RecvState::kValue; r = lines->TryRecv()) {
    if (r.value->Done) break;
    text += r.value->Message.Content;
    // The log holds running totals, not the size of each token: pieces of 2 and 4 bytes are
    // expected as 2 and 6.
    lengths.push_back(text.size());
  }
  Post("/api/chat", R"({"model":"sim-1b","stream":false,"messages":[]})");  // not logged
  // Stopping before the file is read makes the log complete, and taking the later time only
  // afterwards makes it an upper bound for each stamp.
  sim_->Stop();  // every answer has ended
  const int64_t after = micros();

  std::ifstream in(path);
  std::vector<json> entries;
  for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
  // Removed before the checks, so a failed ASSERT leaves no file behind.
  std::remove(path);
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e["path"], "/api/chat");
  EXPECT_EQ(e["model"], kModel);
  EXPECT_EQ(e["input"], "stamp me");
  EXPECT_EQ(e["content_len"].get<std::vector<size_t>>(), lengths);
  auto stamps = e["token_us"].get<std::vector<int64_t>>();
  ASSERT_EQ(stamps.size(), 4u);
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
  EXPECT_LE(before, e["start_us"].get<int64_t>());
  EXPECT_LE(e["start_us"].get<int64_t>(), stamps.front());
  EXPECT_LE(stamps.back(), after);
}

// ---- the program ---------------------------------------------------------------

TEST(ModelSimProgramTest, PrintsItsAddressServesAndExitsCleanlyOnTerm) {
  std::vector<std::string> env = {
      "MODELSIM_MODELS=from-env",
      "TSAN_OPTIONS=halt_on_error=1:suppressions=" VANTOR_TSAN_SUPPRESSIONS};
  // Passes on the surrounding environment except for variables with these two prefixes, so that
  // settings of the caller cannot compete with the values given above.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("MODELSIM_") &&
        !std::string_view(*e).starts_with("TSAN_")) {
      env.emplace_back(*e);
    }
  }
  // These pointers lead into the strings of env, so they are taken only once it is complete;
  // adding to it later could move the strings and leave the pointers dangling. execve needs the
  // null at the end.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char program[] = VANTOR_MODEL_SIM;
  // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
  // address is learned from the line the program prints.
  char port[] = "--port=0";
  char tokens[] = "--tokens";
  char three[] = "3";
  char* argv[] = {program, port, tokens, three, nullptr};

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The arguments and the environment were built before the fork, so the child only makes plain
  // system calls before execve. If that fails, _exit ends the child without running the test
  // process's exit handlers or flushing its copied buffers.
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execve(program, argv, envp.data());
    _exit(127);
  }
  // With the parent's copy of the write end closed, fgets sees the end of the pipe and returns
  // null if the child dies without printing, instead of waiting forever.
  close(out[1]);
  FILE* stdoutOfSim = fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, stdoutOfSim), nullptr);
  const std::string first = line;
  ASSERT_TRUE(first.starts_with("listening on http://127.0.0.1:")) << first;
  // Skips the 13 characters of "listening on " and drops the newline at the end, 14 characters in
  // all, which leaves the base address.
  const std::string base = first.substr(13, first.size() - 14);

  httpclient::Client http({.Timeout = kWait});
  auto tags = http.Do(*httpclient::NewRequest(nullptr, "GET", base + "/api/tags"));
  ASSERT_TRUE(tags.has_value()) << tags.error().Message();
  // Shows that the model list came from the environment; the 3 completion tokens below show that
  // the command line was read as well.
  EXPECT_EQ(json::parse(tags->Body)["models"][0]["name"], "from-env");
  auto chat = http.Do(
      *httpclient::NewRequest(nullptr, "POST", base + "/v1/chat/completions",
                              R"({"model":"m","messages":[{"role":"user","content":"x"}]})"));
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(json::parse(chat->Body)["usage"]["completion_tokens"], 3);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The read end stays open until the child has exited, so output it writes while shutting down
  // does not meet a closed pipe.
  fclose(stdoutOfSim);
  // A process killed by the signal would not count as exited, so this holds only if the program
  // handles SIGTERM and ends with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(ModelSimProgramTest, HelpAndBadFlags) {
  const auto run = [](const std::string& args) {
    // The shell passes on the program's exit status; -1 stands for a run that did not end in a
    // normal exit and so matches none of the expected values.
    const int status =
        std::system((std::string(VANTOR_MODEL_SIM) + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run("--help"), 0);
  // Each kind of bad command line must give status 2: an unknown flag, a value that is not a
  // number, a flag without its value, and a negative duration.
  EXPECT_EQ(run("--bogus"), 2);
  EXPECT_EQ(run("--tps=fast"), 2);
  EXPECT_EQ(run("--port"), 2);
  EXPECT_EQ(run("--ttft -1s"), 2);
}

}  // namespace
}  // namespace vantor::modelsim
