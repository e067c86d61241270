// The inference worker without the engine: the advertised model list, model
// routing and availability, the Ollama pull, dispatch by task type, the chat,
// completion and embedding handlers on one answer, and the provider-status
// records. The back-end is a fake Ollama server on 127.0.0.1.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "support/fake_engine.h"
#include "support/fake_ollama.h"
#include "worker/provider_backend.h"
#include "worker/test_tasks.h"
#include "worker/worker.h"

namespace vantor::worker {

// The tests' way into the worker's model list and routing table.
class WorkerTestPeer {
 public:
  // Keeps only a reference, so the worker must outlive the peer. A temporary peer, as in
  // WorkerTestPeer(w).buildModelList(), is fine because it is used within the same expression.
  explicit WorkerTestPeer(Worker& worker) : w_(worker) {}

  std::vector<std::string> buildModelList() { return w_.buildModelList(); }
  // Whether a chat for `m` goes to the back-end labelled `label`.
  bool chatGoesTo(std::string_view label, const std::string& m) const {
    // Route gives one back-end or null for a chat. A model therefore satisfies at most one label,
    // and a model that no back-end takes satisfies none.
    const Backend* routed = w_.backends_.Route(kChatTask, m);
    return routed != nullptr && routed->Label() == label;
  }
  bool isZelvoModel(const std::string& m) const { return chatGoesTo("zelvo", m); }
  bool isVLLMModel(const std::string& m) const { return chatGoesTo("vllm", m); }
  bool isOpenRouterModel(const std::string& m) const { return chatGoesTo("openrouter", m); }
  // Asks the worker itself and not the routing table, so a model such as "m1" can count as an
  // Ollama model here and still match a provider mapping.
  bool isOllamaModel(const std::string& m) const { return w_.IsOllamaModel(m); }
  // The matching mapping key, or none.
  std::optional<std::string> findProviderClient(const std::string& m) const {
    // The provider row can be null, which reads the same as a row without a match.
    const auto* providers = w_.backends_.Row<ProviderBackend>();
    auto found = providers ? providers->Find(m) : std::nullopt;
    if (!found) return std::nullopt;
    // The second half of the match is the key as configured, not the model asked for:
    // "nvidia-llama" gives "nvidia:".
    return found->second;
  }
  base::Result<void> ensureModel(const base::ContextPtr& ctx, const std::string& m) {
    return w_.EnsureModel(ctx, m);
  }

 private:
  Worker& w_;
};

namespace {

using base::JSON;
using taskengineclient::Task;
using testing::FakeOllama;
using testing::MakeTask;
using testing::MakeTaskWithOptionalData;

// A configuration as Load gives it for `env`, with Ollama at `ollamaURL`.
config::Config ConfigFor(std::map<std::string, std::string> env, const std::string& ollamaURL) {
  // emplace leaves an existing entry alone, so a case that sets one of these two names itself
  // keeps its own value. The map is passed by value, so the case's table is not changed.
  env.emplace("OLLAMA_URL", ollamaURL);
  env.emplace("AUTH_TOKEN", "t");
  // A name that is not in the map is reported as unset, not as an empty string, so each case
  // states only the variables it cares about.
  return config::LoadFrom([&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// The tests use a mapping for its key alone: no task is dispatched to a model that matches one.
config::ProviderMapping Mapping() { return {"http://127.0.0.1:9/v1", "k", {}}; }

JSON UserMessage(const std::string& text) {
  return {{"messages", JSON::array({{{"role", "user"}, {"content", text}}})}};
}

std::vector<std::string> Paths(const FakeOllama& fake) {
  std::vector<std::string> paths;
  for (const auto& r : fake.Requests()) paths.push_back(r.Path);
  return paths;
}

// The JSON body of the last request on `path`.
JSON LastBody(const FakeOllama& fake, const std::string& path) {
  // The list is copied once because rbegin and rend must come from the same container.
  auto requests = fake.Requests();
  // Searches from the back, since table-driven tests send many requests on one path through the
  // same fake and mean the one just made.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (it->Path == path) return *base::ParseJSON(it->Body);
  }
  // ADD_FAILURE records the failure without returning, which an ASSERT could not do in a function
  // that returns a value. The null result then lets the caller's comparison run.
  ADD_FAILURE() << "no request on " << path;
  return nullptr;
}

// ---- the advertised model list -------------------------------------------------

TEST(WorkerModelListTest, SourcesOrderAliasesAndDuplicates) {
  // Each case starts from its environment, the models the fake has installed and the provider
  // keys. `want` is compared in order, while `lines` are only looked for as parts of the log.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> installed;
    std::vector<std::string> mappingKeys;
    bool ollamaDown;
    std::vector<std::string> want;
    std::vector<std::string> lines;  // log lines that must appear
  };
  // Aliases go after all installed names, and a name that already has the prefix gets none:
  // "llama3:8b" and "ollama/x" yield one alias, "ollama/llama3:8b". The exception is the bare
  // "ollama/", which has no name behind the prefix. In the vLLM case "llama3:8b" is already
  // listed, so only "qwen3" is appended, although the log line names both configured models.
  const std::vector<Case> cases = {
      {"forced list, Ollama not asked",
       {{"AVAILABLE_MODELS", "a,b"}},
       {"llama3:8b"},
       {},
       false,
       {"a", "b"},
       {"Using forced model list from AVAILABLE_MODELS: [a b] (count: 2)"}},
      {"Ollama names then aliases",
       {},
       {"llama3:8b", "ollama/x"},
       {},
       false,
       {"llama3:8b", "ollama/x", "ollama/llama3:8b"},
       {"Using models from Ollama: [llama3:8b ollama/x] (count: 2)",
        "Added 1 Ollama alias models to registration"}},
      {"bare prefix gets an alias", {}, {"ollama/"}, {}, false, {"ollama/", "ollama/ollama/"}, {}},
      {"Ollama down",
       {},
       {},
       {},
       true,
       {},
       {"Warning: failed to list Ollama models: ", "Using models from Ollama: [] (count: 0)",
        "Added 0 Ollama alias models to registration"}},
      {"vLLM model also installed stays at its Ollama place",
       {{"VLLM_ENABLED", "true"}, {"VLLM_MODELS", "qwen3,llama3:8b"}},
       {"llama3:8b"},
       {},
       false,
       {"llama3:8b", "ollama/llama3:8b", "qwen3"},
       {"Added vLLM models to registration: [qwen3 llama3:8b]"}},
      {"provider model keys sorted, prefix keys never",
       {{"OLLAMA_ENABLED", "false"}},
       {},
       {"nvidia:", "m2", "m1"},
       false,
       {"m1", "m2"},
       {"AVAILABLE_MODELS not set and Ollama disabled; advertising no models"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps its request record empty at the start, which the check for
    // the forced list relies on.
    FakeOllama fake;
    for (const auto& m : c.installed) fake.AddModel(m);
    // Nothing is expected to listen on port 1, so the listing fails on connection while the fake
    // itself stays up, unused.
    auto cfg = ConfigFor(c.env, c.ollamaDown ? "http://127.0.0.1:1" : fake.BaseURL());
    for (const auto& key : c.mappingKeys) cfg.Providers.Mappings[key] = Mapping();
    // Capturing starts before the worker is built, so lines logged during construction count as
    // well.
    base::LogCapture log;
    Worker w(cfg);
    EXPECT_EQ(WorkerTestPeer(w).buildModelList(), c.want);
    for (const auto& line : c.lines) EXPECT_TRUE(log.Contains(line)) << line;
    // The alias line is logged even for zero aliases, as the case with Ollama down shows. Its
    // absence here therefore means that the alias step was skipped, not that it found nothing to
    // add.
    if (c.env.contains("AVAILABLE_MODELS")) {
      EXPECT_TRUE(fake.Requests().empty());
      EXPECT_FALSE(log.Contains("alias"));
    }
  }
}

TEST(WorkerStartTest, RegistersTheListUnderTheConfiguredName) {
  FakeOllama fake;
  fake.AddModel("llama3:8b");
  testing::FakeEngine engine;
  engine.Start();
  // The engine is started first because its address goes into the configuration.
  auto cfg = ConfigFor({{"CLIENT_NAME", "GPU Box"}, {"TASK_ENGINE_GRPC_ADDR", engine.Address()}},
                       fake.BaseURL());
  WorkerOptions options;
  options.coreTimings.getTaskMaxWaitSeconds = 1;
  auto w = NewWorker(cfg, options);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // The space in "GPU Box" becomes a hyphen in the consumer name, while the registration below
  // keeps the name as configured.
  EXPECT_EQ((*w)->GetConsumerName(), "consumer-GPU-Box");
  // Start runs on a thread of its own so that this one can wait for the engine's messages and then
  // stop the worker.
  std::thread run([&] { EXPECT_TRUE((*w)->Start().has_value()); });
  ASSERT_TRUE(
      engine.WaitForCount(::taskengine::ClientMessage::kRegister, 1, std::chrono::seconds(10)));
  // Index 0 exists only because the wait above saw at least one registration.
  const auto reg = engine.MessagesOf(::taskengine::ClientMessage::kRegister)[0].message.register_();
  EXPECT_EQ(reg.name(), "GPU Box");
  // The capabilities travel as JSON text inside the message, so they are parsed before the model
  // list can be compared.
  auto caps = base::ParseJSON(reg.capabilities());
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ((*caps)["models"], (JSON{"llama3:8b", "ollama/llama3:8b"}));
  // Registration is over once the first heartbeat arrives.
  ASSERT_TRUE(
      engine.WaitForCount(::taskengine::ClientMessage::kHeartbeat, 1, std::chrono::seconds(10)));
  (*w)->Stop();
  (void)(*w)->Close();
  // The thread uses `w` by reference, so it has to end before `w` is destroyed. It is joined after
  // Stop.
  run.join();
}

// ---- routing, availability, dispatch --------------------------------------------

TEST(WorkerRoutingTest, PredicatesAndProviderLookup) {
  FakeOllama fake;
  // The trailing colon makes "qwen:" a prefix pattern, so it takes "qwen3-32b" and "qwen/qwen3" as
  // well as names of the form "qwen:7b".
  auto cfg = ConfigFor({{"VLLM_ENABLED", "true"}, {"VLLM_MODELS", "qwen:"}}, fake.BaseURL());
  cfg.Providers.Mappings["m1"] = Mapping();
  cfg.Providers.Mappings["nvidia:"] = Mapping();
  Worker worker(cfg);
  WorkerTestPeer w(worker);
  struct Case {
    std::string model;
    bool vllm, openrouter, ollama;
    std::string provider;  // matching mapping key, or empty
  };
  // The provider column is separate from the routes: "nvidia/llama" matches the "nvidia:" mapping,
  // yet its chat goes to OpenRouter. A key without a colon must match exactly, so "m1" does not
  // take "m10". The slash form is enough for the OpenRouter route even though no key is
  // configured, and "ollama/" with nothing after it falls under that form too.
  const std::vector<Case> cases = {
      {"qwen3-32b", true, false, false, ""},
      {"qwen/qwen3", true, false, false, ""},
      {"vllm", true, false, false, ""},
      {"meta/llama-3", false, true, false, ""},
      {"zelvo/x", false, false, true, ""},  // never OpenRouter-shaped, even without Zelvo
      {"ollama/", false, true, false, ""},
      {"ollama/phi3", false, false, true, ""},
      {"llama3:8b", false, false, true, ""},
      {"m1", false, false, true, "m1"},
      {"nvidia-llama", false, false, true, "nvidia:"},
      {"nvidia/llama", false, true, false, "nvidia:"},
      {"m10", false, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // False for every row, "zelvo/x" included, because this configuration does not enable that
    // back-end.
    EXPECT_FALSE(w.isZelvoModel(c.model));
    EXPECT_EQ(w.isVLLMModel(c.model), c.vllm);
    EXPECT_EQ(w.isOpenRouterModel(c.model), c.openrouter);
    EXPECT_EQ(w.isOllamaModel(c.model), c.ollama);
    EXPECT_EQ(w.findProviderClient(c.model).value_or(""), c.provider);
  }

  // Without the vLLM client, "vllm/x" is neither vLLM nor OpenRouter.
  Worker plainWorker(ConfigFor({}, fake.BaseURL()));
  WorkerTestPeer plain(plainWorker);
  EXPECT_FALSE(plain.isVLLMModel("vllm/x"));
  EXPECT_FALSE(plain.isOpenRouterModel("vllm/x"));
  EXPECT_TRUE(plain.isOllamaModel("vllm/x"));

  // A pattern ending in a colon matches its stem and whatever begins with it. One without a colon
  // matches only the same name, and case counts in both.
  EXPECT_TRUE(modelMatchesPattern("qwen", "qwen:"));
  EXPECT_TRUE(modelMatchesPattern("qwen:7b", "qwen:"));
  EXPECT_FALSE(modelMatchesPattern("qwen3", "qwen"));
  EXPECT_FALSE(modelMatchesPattern("Qwen3", "qwen:"));
}

TEST(WorkerRoutingTest, SupportsModelByConfiguration) {
  FakeOllama fake;
  fake.AddModel("phi3");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::map<std::string, bool> want;
  };
  // With Ollama enabled a bare name is supported even if it is not installed, as "llama3:8b"
  // shows, since it can be pulled later. A forced list narrows what OpenRouter takes but not that:
  // "other/model" is refused while "llama3" passes. With Ollama disabled the list alone decides,
  // so "mistral" is refused.
  const std::vector<Case> cases = {
      {"Ollama only",
       {},
       {{"llama3:8b", true}, {"ollama/llama3:8b", true}, {"phi3", true}, {"meta/llama-3", false}}},
      {"OpenRouter key and a forced list",
       {{"OPENROUTER_API_KEY", "sk"}, {"AVAILABLE_MODELS", "meta/llama-3"}},
       {{"meta/llama-3", true}, {"other/model", false}, {"llama3", true}}},
      {"OpenRouter key without a list", {{"OPENROUTER_API_KEY", "sk"}}, {{"any/model", true}}},
      {"Ollama disabled, forced list",
       {{"OLLAMA_ENABLED", "false"}, {"AVAILABLE_MODELS", "llama3"}},
       {{"llama3", true}, {"mistral", false}}},
      {"Ollama disabled, nothing else", {{"OLLAMA_ENABLED", "false"}}, {{"llama3", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worker w(ConfigFor(c.env, fake.BaseURL()));
    for (const auto& [model, want] : c.want) {
      EXPECT_EQ(w.SupportsModel(model), want) << model;
      // Whatever is refused is not an Ollama model either, so the core
      // refuses it at once instead of pulling it.
      if (!want) {
        EXPECT_FALSE(w.IsOllamaModel(model)) << model;
      }
    }
  }
  Worker w(ConfigFor({}, fake.BaseURL()));
  EXPECT_EQ(w.UnsupportedModelMessage("meta/llama-3"),
            "model 'meta/llama-3' is not available on this client");
}

TEST(WorkerRoutingTest, EnsureModelListsAndPullsTheBareName) {
  FakeOllama fake;
  fake.AddModel("phi3");
  fake.AddModel("llama3:latest");
  Worker worker(ConfigFor({}, fake.BaseURL()));
  WorkerTestPeer w(worker);
  auto ctx = base::Context::Background();

  base::LogCapture log;
  // The prefix is removed before the lookup, so "ollama/phi3" is found as the installed "phi3".
  // One listing request is enough and no pull follows.
  ASSERT_TRUE(w.ensureModel(ctx, "ollama/phi3").has_value());
  EXPECT_TRUE(log.Contains("ensureModel: model phi3 already available"));
  EXPECT_EQ(Paths(fake), (std::vector<std::string>{"/api/tags"}));

  // A tag difference is a different model: it is pulled.
  ASSERT_TRUE(w.ensureModel(ctx, "llama3").has_value());
  // Compares the whole body, so any member besides the name would fail the test.
  EXPECT_EQ(LastBody(fake, "/api/pull"), (JSON{{"name", "llama3"}}));
  EXPECT_TRUE(log.Contains("ensureModel: successfully pulled model llama3"));

  // OpenRouter-shaped names need nothing from Ollama.
  const size_t before = fake.Requests().size();
  // The request count stays the same, which shows that even the installed models were not listed
  // for this name.
  ASSERT_TRUE(w.ensureModel(ctx, "meta/llama-3").has_value());
  EXPECT_EQ(fake.Requests().size(), before);

  fake.FailNext("/api/pull", FakeOllama::Failure::kNotFound);
  // "mistral" is not installed, so the listing succeeds and the pull is the step that fails. The
  // prefix of the message tells the two steps apart.
  auto pulled = w.ensureModel(ctx, "mistral");
  ASSERT_FALSE(pulled.has_value());
  EXPECT_TRUE(pulled.error().Message().starts_with("failed to pull model: "))
      << pulled.error().Message();

  Worker down(ConfigFor({}, "http://127.0.0.1:1"));
  auto listed = WorkerTestPeer(down).ensureModel(ctx, "phi3");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().Message().starts_with("failed to list models: "))
      << listed.error().Message();

  Worker none(ConfigFor({{"OLLAMA_ENABLED", "false"}}, fake.BaseURL()));
  // The fake is reachable and has "phi3" installed, so the failure comes from the configuration
  // alone.
  EXPECT_FALSE(WorkerTestPeer(none).ensureModel(ctx, "phi3").has_value());
}

TEST(WorkerDispatchTest, TaskTypesAndBackEndsWithoutClients) {
  FakeOllama fake;
  auto cfg = ConfigFor({}, fake.BaseURL());
  cfg.Providers.Mappings["m1"] = Mapping();
  Worker w(cfg);
  auto ctx = base::Context::Background();
  struct Case {
    Task task;
    std::string error;
  };
  // Task types are matched with case, so "Chat_Completion" is unknown. A model can be routed to
  // OpenRouter by its form and still fail here, because the client needs a key. Tokenizing does
  // not fall back to Ollama for "llama3".
  const std::vector<Case> cases = {
      {MakeTask("llama3", UserMessage("hi"), "Chat_Completion"),
       "unknown task type: Chat_Completion"},
      {MakeTask("meta/llama-3", UserMessage("hi")), "OpenRouter client not initialized"},
      {MakeTask("llama3", JSON{{"text", "x"}}, "tokenize"), "provider tokenizer is not supported"},
  };
  for (const auto& c : cases) {
    auto got = w.DispatchTask(ctx, c.task);
    EXPECT_FALSE(got.result.has_value());
    EXPECT_EQ(got.errorMessage.value_or(""), c.error);
  }
  // All of these fail before the model check, which would have left a listing request on the fake.
  EXPECT_TRUE(fake.Requests().empty());
}

// ---- chat on one answer ------------------------------------------------------------

class WorkerHandlerTest : public ::testing::Test {
 protected:
  WorkerHandlerTest() {
    // With "llama3" installed, tasks for it pass the model check without a pull. Tests that need a
    // pull use another name.
    fake_.AddModel("llama3");
    worker_ = std::make_unique<Worker>(ConfigFor({}, fake_.BaseURL()));
  }
  asyncworker::DispatchResult Run(const Task& task) {
    return worker_->DispatchTask(base::Context::Background(), task);
  }

  // Declared before the worker and so destroyed after it: the server is still there while the
  // worker is torn down.
  FakeOllama fake_;
  std::unique_ptr<Worker> worker_;
};

TEST_F(WorkerHandlerTest, ChatRejectsBadMessagesBeforeContactingOllama) {
  // The braces decide the JSON type: {{"role", "user"}} is an object, not a list of messages, so
  // it is rejected as invalid. A list that is empty, or whose entries are all not objects, has the
  // right type but leaves nothing to send, hence the second message.
  const std::vector<std::pair<std::optional<JSON>, std::string>> cases = {
      {std::nullopt, "invalid messages in request data"},
      {JSON{{"messages", {{"role", "user"}}}}, "invalid messages in request data"},
      {JSON{{"messages", "hi"}}, "invalid messages in request data"},
      {JSON{{"messages", nullptr}}, "invalid messages in request data"},
      {JSON{{"messages", JSON::array()}},
       "no valid messages to send to model (messages empty or invalid format)"},
      {JSON{{"messages", {"hi", 3, nullptr}}},
       "no valid messages to send to model (messages empty or invalid format)"},
  };
  for (const auto& [request, error] : cases) {
    auto got = Run(MakeTaskWithOptionalData("llama3", request));
    EXPECT_FALSE(got.result.has_value());
    EXPECT_EQ(got.errorMessage.value_or(""), error) << (request ? request->dump() : "none");
  }
  // The messages are checked before the model, so not even a listing request is made.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(WorkerHandlerTest, ChatMapsMessagesParametersAndThinkToOllama) {
  struct Case {
    std::string name;
    JSON request;
    JSON wantMessages;
    JSON wantOptions;  // null: no "options" member
    JSON wantThink;    // null: no "think" member
  };
  const JSON hi = JSON::array({{{"role", "user"}, {"content", "hi"}}});
  // `think` wins over `thinking` unless it is null, and the two differ when false: `think` false
  // is sent, `thinking` false is left out. Numbers must really be numbers, so "256" sets no
  // option, whereas 256.9 is cut to 256. A role of 7 becomes an empty role, but a message that is
  // a plain string is dropped whole.
  const std::vector<Case> cases = {
      {"content parts become empty content; wrong-typed members are dropped",
       {{"messages",
         {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "x"}}}}},
          {{"role", 7}, {"content", "b"}, {"images", {"aW1n", 5, nullptr}}},
          "skipped"}},
        {"max_tokens", "256"},
        {"thinking", false}},
       {{{"role", "user"}, {"content", ""}},
        {{"role", ""}, {"content", "b"}, {"images", {"aW1n"}}}},
       nullptr,
       nullptr},
      {"sampling parameters",
       {{"messages", hi}, {"max_tokens", 256.9}, {"temperature", 0.5}, {"top_p", 1}},
       hi,
       {{"num_predict", 256}, {"temperature", 0.5}, {"top_p", 1}},
       nullptr},
      {"think false passes unchanged", {{"messages", hi}, {"think", false}}, hi, nullptr, false},
      {"think level passes unchanged",
       {{"messages", hi}, {"think", "high"}, {"thinking", false}},
       hi,
       nullptr,
       "high"},
      {"thinking true without think", {{"messages", hi}, {"thinking", true}}, hi, nullptr, true},
      {"think null falls back to thinking",
       {{"messages", hi}, {"think", nullptr}, {"thinking", true}},
       hi,
       nullptr,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // MakeTask turns the numbers into doubles, so `top_p` 1 arrives as 1.0. The prefixed name
    // checks at the same time that Ollama is sent the bare "llama3".
    auto got = Run(MakeTask("ollama/llama3", c.request));
    ASSERT_TRUE(got.result.has_value()) << got.errorMessage.value_or("");
    JSON body = LastBody(fake_, "/api/chat");
    EXPECT_EQ(body["model"], "llama3");
    EXPECT_FALSE(body.contains("stream"));
    EXPECT_EQ(body["messages"], c.wantMessages);
    // A member that is missing reads as null, which is how the table writes "not sent".
    EXPECT_EQ(body.value("options", JSON(nullptr)), c.wantOptions);
    EXPECT_EQ(body.value("think", JSON(nullptr)), c.wantThink);
  }
}

TEST_F(WorkerHandlerTest, ChatResultObject) {
  fake_.SetReply("llama3", {.Content = {"Hel", "lo"}, .PromptEvalCount = 12, .EvalCount = 30});
  auto got = Run(MakeTask("llama3", UserMessage("hi")));
  ASSERT_TRUE(got.result.has_value()) << got.errorMessage.value_or("");
  // The two pieces of the reply are joined into "Hello", and the total is 12 + 30 = 42. Comparing
  // the whole object also shows that no "thinking" member appears when the model sent none.
  EXPECT_EQ(
      *got.result,
      (JSON{{"choices",
             {{{"index", 0},
               {"message", {{"role", "assistant"}, {"content", "Hello"}}},
               {"finish_reason", "stop"}}}},
            {"content", "Hello"},
            {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 30}, {"total_tokens", 42}}},
            {"prompt_eval_count", 12},
            {"eval_count", 30}}));
  // Counts the generated tokens only, not the 12 of the prompt.
  EXPECT_EQ(got.generatedTokens, 30);

  // Bytes that are not UTF-8 reach Ollama as replacement characters.
  got = Run(MakeTask("llama3", UserMessage("bad \xff\xfe end")));
  ASSERT_TRUE(got.result.has_value()) << got.errorMessage.value_or("");
  // Each invalid byte is replaced on its own, so two bytes give two replacement characters.
  EXPECT_EQ(LastBody(fake_, "/api/chat")["messages"][0]["content"], "bad \ufffd\ufffd end");

  // Thinking only: the thinking text stands in for the content everywhere.
  fake_.SetForm(FakeOllama::Form::kObject);
  fake_.SetReply("llama3",
                 {.Thinking = {"hmm"}, .Content = {}, .PromptEvalCount = 0, .EvalCount = 0});
  got = Run(MakeTask("llama3",
                     JSON{{"messages", {{{"role", "user"}, {"content", "x"}}}}, {"think", true}}));
  ASSERT_TRUE(got.result.has_value()) << got.errorMessage.value_or("");
  EXPECT_EQ((*got.result)["content"], "hmm");
  EXPECT_EQ((*got.result)["thinking"], "hmm");
  EXPECT_EQ((*got.result)["choices"][0]["message"]["content"], "hmm");
  // Zero counts still produce a usage object with a total of 0; it is not left out.
  EXPECT_EQ((*got.result)["usage"]["total_tokens"], 0);
}

// A failed exchange with Ollama, the model check's included, is the
// back-end's failure; a node without Ollama is not.
TEST_F(WorkerHandlerTest, ChatFailuresCarryTheirCause) {
  fake_.FailNext("/api/chat", FakeOllama::Failure::kNotFound);
  auto got = Run(MakeTask("llama3", UserMessage("hi")));
  EXPECT_TRUE(got.errorMessage.value_or("").starts_with(
      "ollama chat failed: chat failed with status 404: "))
      << got.errorMessage.value_or("");
  EXPECT_TRUE(got.backendFailure);

  fake_.FailNext("/api/pull", FakeOllama::Failure::kNotFound);
  // "mistral" is not installed, so the model check goes on to the pull that was set to fail.
  // "llama3" would never reach it.
  got = Run(MakeTask("mistral", UserMessage("hi")));
  EXPECT_TRUE(
      got.errorMessage.value_or("").starts_with("failed to ensure model: failed to pull model: "))
      << got.errorMessage.value_or("");
  EXPECT_TRUE(got.backendFailure);

  for (const char* type : {"completion", "embedding"}) {
    fake_.FailNext("/api/tags", FakeOllama::Failure::kNotFound);
    // The data carries both "prompt" and "input", so the same request is valid for either type and
    // the failure can only come from the model check.
    got = Run(MakeTask("llama3", JSON{{"prompt", "p"}, {"input", "i"}}, type));
    EXPECT_TRUE(got.errorMessage.value_or("").starts_with(
        "failed to ensure model: failed to list models: "))
        << type << ": " << got.errorMessage.value_or("");
    EXPECT_TRUE(got.backendFailure) << type;
  }

  Worker none(ConfigFor({{"OLLAMA_ENABLED", "false"}}, fake_.BaseURL()));
  got = none.DispatchTask(base::Context::Background(), MakeTask("llama3", UserMessage("hi")));
  EXPECT_TRUE(got.errorMessage.value_or("").starts_with("failed to ensure model: "));
  // The message starts just like the failures above, so only this flag tells a node without Ollama
  // from a back-end that failed.
  EXPECT_FALSE(got.backendFailure);
}

// ---- completion and embedding --------------------------------------------------------

TEST_F(WorkerHandlerTest, CompletionSendsOnlyPromptAndImages) {
  fake_.SetReply("llama3", {.Content = {"a", "b"}, .PromptEvalCount = 7, .EvalCount = 20});
  auto got = Run(MakeTask(
      "ollama/llama3",
      JSON{{"prompt", "p"}, {"images", {"aW1n", 3}}, {"temperature", 0.2}, {"max_tokens", 9}},
      "completion"));
  ASSERT_TRUE(got.result.has_value()) << got.errorMessage.value_or("");
  // Sampling parameters that chat would pass on are not sent for a completion, and the image entry
  // 3 is dropped because it is not a string.
  EXPECT_EQ(LastBody(fake_, "/api/generate"),
            (JSON{{"model", "llama3"}, {"prompt", "p"}, {"images", {"aW1n"}}}));
  // The joined text "ab" appears under three keys, and the total is 7 + 20 = 27. Unlike chat,
  // there is no "choices" member.
  EXPECT_EQ(
      *got.result,
      (JSON{{"text", "ab"},
            {"response", "ab"},
            {"content", "ab"},
            {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 20}, {"total_tokens", 27}}},
            {"prompt_eval_count", 7},
            {"eval_count", 20}}));
  EXPECT_EQ(got.generatedTokens, 20);

  const size_t before = fake_.Requests().size();
  // Absent request data and a prompt of the wrong type give the same error: 5 is not turned into
  // text. The unchanged request count shows that both are caught before the model check.
  for (auto request : {std::optional<JSON>{}, std::optional<JSON>{JSON{{"prompt", 5}}}}) {
    got = Run(MakeTaskWithOptionalData("llama3", request, "completion"));
    EXPECT_EQ(got.errorMessage.value_or(""), "invalid prompt in request data");
  }
  EXPECT_EQ(fake_.Requests().size(), before);

  fake_.FailNext("/api/generate", FakeOllama::Failure::kNotFound);
  got = Run(MakeTask("llama3", JSON{{"prompt", "p"}}, "completion"));
  EXPECT_TRUE(got.errorMessage.value_or("").starts_with("ollama generate failed: "))
      << *got.errorMessage;
}

TEST_F(WorkerHandlerTest, EmbeddingInputsAndResults) {
  auto got = Run(MakeTask("llama3", JSON{{"input", "one"}}, "embedding"));
  ASSERT_TRUE(got.result.has_value()) << got.errorMessage.value_or("");
  const JSON one = FakeOllama::EmbeddingFor("one");
  // A single string gives the vector twice, as the one entry of "embeddings" and alone as
  // "embedding". A list input gives only "embeddings", in input order.
  EXPECT_EQ(*got.result, (JSON{{"embeddings", {one}}, {"embedding", one}}));

  got = Run(MakeTask("llama3", JSON{{"input", {"one", "two"}}}, "embedding"));
  ASSERT_TRUE(got.result.has_value()) << got.errorMessage.value_or("");
  EXPECT_EQ(*got.result, (JSON{{"embeddings", {one, FakeOllama::EmbeddingFor("two")}}}));

  // The messages name types as Go does. The number 1 shows as float64 because the test tasks hold
  // numbers as doubles, and {{"a", 1}} is an object, hence the map type. A missing input and a
  // null one are told apart.
  const std::vector<std::pair<std::optional<JSON>, std::string>> bad = {
      {std::nullopt, "invalid input in request data: input field is required"},
      {JSON{{"input", {"a", 1}}},
       "invalid input in request data: array element is not a string, got float64"},
      {JSON{{"input", nullptr}},
       "invalid input in request data: expected string or []string, got <nil>"},
      {JSON{{"input", 3}},
       "invalid input in request data: expected string or []string, got float64"},
      {JSON{{"input", {{"a", 1}}}},
       "invalid input in request data: expected string or []string, got map[string]interface {}"},
  };
  for (const auto& [request, error] : bad) {
    got = Run(MakeTaskWithOptionalData("llama3", request, "embedding"));
    EXPECT_EQ(got.errorMessage.value_or(""), error);
  }
}

// ---- provider status --------------------------------------------------------------

TEST(WorkerProviderStatusTest, OneRecordPerBackEnd) {
  FakeOllama fake;
  fake.AddModel("a");
  fake.AddModel("b");
  auto cfg = ConfigFor({{"ZELVO_ENABLED", "true"},
                        {"AVAILABLE_MODELS", "nvidia-a,other"},
                        {"OPENROUTER_API_KEY", "sk-or"}},
                       fake.BaseURL());
  // A prefix key collects the forced models it matches: "nvidia-a" joins this record after the key
  // itself, while "other" matches no mapping and appears in no record.
  cfg.Providers.Mappings["nvidia:"] = Mapping();
  cfg.Providers.Mappings["g4f-groq:"] = Mapping();
  cfg.Providers.Mappings["meta/llama-3.1-70b-instruct"] = Mapping();
  Worker w(cfg);
  std::map<std::string, std::pair<bool, std::vector<std::string>>> got;
  int64_t checkedAt = -1;
  // All records of one collection must carry the same check time, so the first one sets the value
  // the rest are compared with.
  for (const auto& s : w.CollectProviderStatus()) {
    // The key joins the type with the first model, since the type alone need not be unique. A
    // record without models, such as OpenRouter's, ends in a bare "|".
    got[s.provider_type() + "|" + (s.available_models_size() ? s.available_models(0) : "")] = {
        s.available(), {s.available_models().begin(), s.available_models().end()}};
    if (checkedAt < 0) checkedAt = s.checked_at();
    EXPECT_EQ(s.checked_at(), checkedAt);
  }
  const std::map<std::string, std::pair<bool, std::vector<std::string>>> want = {
      {"ollama|a", {true, {"a", "b"}}},
      {"openrouter|", {true, {}}},
      {"zelvo|zelvo", {true, {"zelvo"}}},
      {"nvidia|nvidia:", {true, {"nvidia:", "nvidia-a"}}},
      {"groq|g4f-groq:", {true, {"g4f-groq:"}}},
      {"openai-compatible|meta/llama-3.1-70b-instruct", {true, {"meta/llama-3.1-70b-instruct"}}},
  };
  // The order of the records does not matter in this comparison, but the order of models within
  // each does. Ollama's record holds the installed names without their aliases.
  EXPECT_EQ(got, want);

  Worker down(ConfigFor({}, "http://127.0.0.1:1"));
  auto records = down.CollectProviderStatus();
  // An unreachable Ollama still yields a record, marked unavailable and with an error text,
  // whereas a disabled one yields none. The size is asserted because the next lines index the
  // list.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].provider_type(), "ollama");
  EXPECT_FALSE(records[0].available());
  EXPECT_FALSE(records[0].error_message().empty());

  Worker nothing(ConfigFor({{"OLLAMA_ENABLED", "false"}}, fake.BaseURL()));
  EXPECT_TRUE(nothing.CollectProviderStatus().empty());
}

}  // namespace
}  // namespace vantor::worker
