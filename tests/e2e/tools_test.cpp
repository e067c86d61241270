// The three programs as an operator runs them, each a process of its own:
// the model-server simulator plays Ollama, the development engine plays the
// market, and the node sits between them. Requests go in through the
// engine's OpenAI-style front door, so every byte crosses the node's gRPC
// stream and its HTTP client. Each answer is checked against what the
// simulator says when asked directly, which it answers the same way every
// time for the same model, conversation and length.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "e2e/e2e.h"
#include "httpclient/client.h"
#include "support/node_process.h"

#if !defined(VANTOR_NODE_BINARY) || !defined(VANTOR_MODEL_SIM_BINARY) || \
    !defined(VANTOR_DEV_ENGINE_BINARY) || !defined(VANTOR_SOURCE_DIR)
#error "the end-to-end tests need the paths of the three programs and of the source tree"
#endif

namespace vantor::e2e {
namespace {

using base::JSON;
using testing::NodeProcess;

constexpr const char* kToken = "tools-e2e-token";
constexpr const char* kChatModel = "tools-llm";
constexpr const char* kEmbedModel = "tools-embed";
// Served through vLLM and through a hosted provider's row (DeepInfra's),
// both pointed at the simulator's OpenAI-compatible interface.
constexpr const char* kVLLMModel = "tools-vllm";
constexpr const char* kProviderModel = "tools-provider";
constexpr const char* kProviderKey = "tools-e2e-provider-key-sentinel";
// OpenRouter (the simulator answers its path) and Zelvo, on the simulator too.
constexpr const char* kOpenRouterModel = "tools/openrouter";
constexpr const char* kZelvoModel = "tools-zelvo";
// No server the node asks lists OpenRouter's models: the node is told them,
// and then every Ollama model it serves too.
constexpr const char* kAdvertised = "tools-llm,tools-embed,tools/openrouter";
// Tokens per second of the simulator: slow enough that a long answer is
// still streaming when its client goes away, fast enough for short ones.
constexpr const char* kTokensPerSecond = "40";

// The text after `prefix` on the first line holding it.
std::string AfterPrefix(const NodeProcess& p, const std::string& prefix) {
  for (const auto& line : p.Lines()) {
    if (auto at = line.find(prefix); at != std::string::npos) {
      return line.substr(at + prefix.size());
    }
  }
  return {};
}

// The value of `key=` in a line of words such as "listening grpc=A http=B".
std::string Field(const std::string& line, const std::string& key) {
  const auto at = line.find(key + "=");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 1;
  return line.substr(start, line.find(' ', start) - start);
}

// The first executable `program` in the directories of the test's PATH; empty
// when there is none.
std::string ExecutableOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The JSON of a file of the source tree; null when it cannot be read.
JSON SourceFileJSON(const std::string& relative) {
  std::ifstream in(std::string(VANTOR_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = base::ParseJSON(text.str());
  return parsed ? *parsed : JSON();
}

class ToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sim =
        NodeProcess::Start(VANTOR_MODEL_SIM_BINARY, {},
                           {"--port", "0", "--models", std::string(kChatModel) + "," + kEmbedModel,
                            "--tps", kTokensPerSecond, "--tokens", "12"},
                           "[sim] ", true);
    ASSERT_TRUE(sim.has_value()) << sim.error().Message();
    sim_ = std::move(*sim).release();
    ASSERT_TRUE(sim_->WaitForLine("listening on ", kWait));
    simURL_ = AfterPrefix(*sim_, "listening on ");

    auto engine = NodeProcess::Start(
        VANTOR_DEV_ENGINE_BINARY, {},
        {"--grpc", "127.0.0.1:0", "--http", "127.0.0.1:0", "--auth-token", kToken}, "[engine] ",
        true);
    ASSERT_TRUE(engine.has_value()) << engine.error().Message();
    engine_ = std::move(*engine).release();
    ASSERT_TRUE(engine_->WaitForLine("listening grpc=", kWait));
    const std::string listening = "listening " + AfterPrefix(*engine_, "listening ");
    const std::string grpc = Field(listening, "grpc");
    frontDoor_ = "http://" + Field(listening, "http");

    auto node =
        NodeProcess::Start(VANTOR_NODE_BINARY, {{"AUTH_TOKEN", kToken},
                                                {"TASK_ENGINE_GRPC_ADDR", grpc},
                                                {"OLLAMA_URL", simURL_},
                                                {"VLLM_URL", simURL_},
                                                {"VLLM_MODELS", kVLLMModel},
                                                {"PROVIDER_DEEPINFRA_API_KEY", kProviderKey},
                                                {"PROVIDER_DEEPINFRA_BASE_URL", simURL_},
                                                {"PROVIDER_DEEPINFRA_MODELS", kProviderModel},
                                                {"OPENROUTER_API_KEY", "tools-e2e-openrouter-key"},
                                                {"OPENROUTER_BASE_URL", simURL_ + "/api/v1"},
                                                {"ZELVO_URL", simURL_},
                                                {"ZELVO_MODELS", kZelvoModel},
                                                {"AVAILABLE_MODELS", kAdvertised},
                                                {"CLIENT_NAME", "tools e2e node"},
                                                {"PARALLEL_WORKERS", "4"},
                                                // every step logged: the tests
                                                // look for steps and keys
                                                {"LOG_LEVEL", "debug"}});
    ASSERT_TRUE(node.has_value()) << node.error().Message();
    node_ = std::move(*node).release();
    ASSERT_TRUE(node_->WaitForLine("Registered with Task Engine", kWait));
    ASSERT_TRUE(engine_->WaitForLine("tools e2e node registered", kWait));
  }

  static void TearDownTestSuite() {
    // The node first, so that it leaves while the engine still listens.
    for (NodeProcess* p : {node_, engine_, sim_}) {
      if (p == nullptr) continue;
      p->Signal(SIGTERM);
      const auto status = p->WaitExit(kWait);
      EXPECT_EQ(status, std::optional<int>(0));
    }
    delete node_;
    delete engine_;
    delete sim_;
    node_ = engine_ = sim_ = nullptr;
  }

  void SetUp() override {
    if (node_ == nullptr) GTEST_SKIP() << "the programs did not start";
  }

  static httpclient::Request Post(const std::string& url, const JSON& body) {
    auto req =
        httpclient::NewRequest(base::Context::Background(), "POST", url, *base::MarshalJSON(body));
    req->Header = {{"Content-Type", "application/json"}};
    return *req;
  }

  // A one-piece JSON answer; a failed exchange or a status other than 200
  // fails the test.
  static JSON Call(const std::string& url, const JSON& body) {
    httpclient::Client http({.Timeout = kWait});
    auto answer = http.Do(Post(url, body));
    EXPECT_TRUE(answer.has_value()) << url << ": " << answer.error().Message();
    if (!answer) return {};
    EXPECT_EQ(answer->StatusCode, 200) << url << ": " << answer->Body;
    auto parsed = base::ParseJSON(answer->Body);
    EXPECT_TRUE(parsed.has_value()) << answer->Body;
    return parsed ? *parsed : JSON();
  }

  // The pieces of text a streamed front-door answer delivers, in order, and
  // whether it ended with "[DONE]". With `stopAfter`, the connection is
  // closed as soon as that many pieces have arrived.
  struct Streamed {
    std::vector<std::string> pieces;
    bool done = false;
    std::string text() const {
      std::string all;
      for (const auto& p : pieces) all += p;
      return all;
    }
  };
  static Streamed Stream(const std::string& path, const JSON& body,
                         std::optional<size_t> stopAfter = std::nullopt) {
    Streamed out;
    httpclient::Client http({.Timeout = kWait});
    auto response = http.Stream(Post(frontDoor_ + path, body));
    EXPECT_TRUE(response.has_value()) << response.error().Message();
    if (!response) return out;
    auto& stream = **response;
    EXPECT_EQ(stream.StatusCode(), 200);
    std::string pending;
    char buffer[4096];
    while (!out.done) {
      auto n = stream.Read(buffer, sizeof buffer);
      EXPECT_TRUE(n.has_value()) << n.error().Message();
      if (!n || *n == 0) break;
      pending.append(buffer, *n);
      for (size_t end; !out.done && (end = pending.find("\n\n")) != std::string::npos;) {
        const std::string event = pending.substr(0, end);
        pending.erase(0, end + 2);
        if (!event.starts_with("data: ")) continue;  // keep-alive comments
        const std::string data = event.substr(6);
        if (data == "[DONE]") {
          out.done = true;
          break;
        }
        auto chunk = base::ParseJSON(data);
        EXPECT_TRUE(chunk.has_value()) << data;
        if (!chunk) continue;
        EXPECT_FALSE(chunk->contains("error")) << data;
        const JSON& choice = (*chunk)["choices"][0];
        const JSON& piece = choice.contains("delta") ? choice["delta"]["content"] : choice["text"];
        if (piece.is_string() && !piece.get<std::string>().empty()) {
          out.pieces.push_back(piece.get<std::string>());
        }
        if (stopAfter && out.pieces.size() >= *stopAfter) {
          stream.Close();
          return out;
        }
      }
    }
    return out;
  }

  // Sends `body` to the front door's `path` once whole and once streamed:
  // both answers carry `expected`, the whole one at `textAt`, the streamed
  // one in more than one piece (not as one block at the end) and ended by
  // "[DONE]". Pieces are counted no higher: the front door writes whatever
  // text arrived since its last write, so on a busy machine chunks that
  // arrive together (the node sends what queued up as one run) merge.
  static void ExpectWholeAndStreamed(const std::string& path, const JSON& body,
                                     const JSON::json_pointer& textAt,
                                     const std::string& expected) {
    const JSON whole = Call(frontDoor_ + path, body);
    EXPECT_EQ(whole.contains(textAt) ? whole.at(textAt) : JSON(), expected) << whole.dump();

    JSON streamedBody = body;
    streamedBody["stream"] = true;
    const Streamed streamed = Stream(path, streamedBody);
    EXPECT_TRUE(streamed.done);
    EXPECT_EQ(streamed.text(), expected);
    EXPECT_GE(streamed.pieces.size(), 2u);
  }

  static JSON Messages(const std::string& text) {
    return JSON::array({{{"role", "user"}, {"content", text}}});
  }

  // A streamed chat of `model` that its client leaves after the second
  // piece, where 400 tokens at 40 per second would take ten seconds: the
  // node stops generating, and goes on serving.
  static void ExpectLeavingAStreamCancelsItsTask(const std::string& model) {
    const size_t cancelledBefore = node_->CountLines("on server, cancelling processing");
    const Streamed cut = Stream("/v1/chat/completions",
                                {{"model", model},
                                 {"messages", Messages("A very long story, please.")},
                                 {"max_tokens", 400},
                                 {"stream", true}},
                                2);
    ASSERT_EQ(cut.pieces.size(), 2u);
    EXPECT_FALSE(cut.done);
    EXPECT_TRUE(
        node_->WaitForLines("on server, cancelling processing", cancelledBefore + 1, kWait));

    const JSON after =
        Call(frontDoor_ + "/v1/chat/completions",
             {{"model", model}, {"messages", Messages("Still there?")}, {"max_tokens", 3}});
    EXPECT_TRUE(after["choices"][0]["message"]["content"].is_string()) << after.dump();
  }

  static inline NodeProcess* sim_ = nullptr;
  static inline NodeProcess* engine_ = nullptr;
  static inline NodeProcess* node_ = nullptr;
  static inline std::string simURL_;
  static inline std::string frontDoor_;
};

TEST_F(ToolsTest, ChatArrivesWholeAndPieceByPieceWithTheSimulatorsText) {
  const JSON messages = Messages("Tell me about the harbour.");
  const std::string expected =
      Call(simURL_ + "/api/chat", {{"model", kChatModel},
                                   {"messages", messages},
                                   {"stream", false},
                                   {"options", {{"num_predict", 10}}}})["message"]["content"];
  ASSERT_FALSE(expected.empty());

  // Ten tokens at 40 per second.
  ExpectWholeAndStreamed("/v1/chat/completions",
                         {{"model", kChatModel}, {"messages", messages}, {"max_tokens", 10}},
                         "/choices/0/message/content"_json_pointer, expected);
}

TEST_F(ToolsTest, CompletionArrivesWholeAndPieceByPieceWithTheSimulatorsText) {
  const std::string prompt = "Once upon a time";
  // A completion task gives Ollama the prompt alone, so the answer has the
  // simulator's default length whatever the request asks for.
  const std::string expected =
      Call(simURL_ + "/api/generate",
           {{"model", kChatModel}, {"prompt", prompt}, {"stream", false}})["response"];
  ASSERT_FALSE(expected.empty());

  ExpectWholeAndStreamed("/v1/completions",
                         {{"model", kChatModel}, {"prompt", prompt}, {"max_tokens", 8}},
                         "/choices/0/text"_json_pointer, expected);
}

TEST_F(ToolsTest, EmbeddingCarriesTheSimulatorsVector) {
  const JSON direct =
      Call(simURL_ + "/api/embed", {{"model", kEmbedModel}, {"input", "the quiet sea"}});
  ASSERT_TRUE(direct["embeddings"][0].is_array()) << direct.dump();

  const JSON viaEngine =
      Call(frontDoor_ + "/v1/embeddings", {{"model", kEmbedModel}, {"input", "the quiet sea"}});
  const JSON& vector = viaEngine["data"][0]["embedding"];
  ASSERT_TRUE(vector.is_array()) << viaEngine.dump();
  ASSERT_EQ(vector.size(), direct["embeddings"][0].size());
  for (size_t i = 0; i < vector.size(); ++i) {
    EXPECT_NEAR(vector[i].get<double>(), direct["embeddings"][0][i].get<double>(), 1e-6) << i;
  }
}

TEST_F(ToolsTest, ClientLeavingMidStreamCancelsTheTaskOnTheNode) {
  ASSERT_NO_FATAL_FAILURE(ExpectLeavingAStreamCancelsItsTask(kChatModel));
  // The engine failed the task when its next chunk found the client gone,
  // which is how the node, polling the task's status, learnt of it.
  EXPECT_TRUE(engine_->WaitForLine("the client closed the connection", kWait));
}

TEST_F(ToolsTest, VLLMAndProviderChatsArriveWholeAndPieceByPieceWithTheSimulatorsText) {
  for (const std::string model : {kVLLMModel, kProviderModel, kOpenRouterModel}) {
    SCOPED_TRACE(model);
    const JSON messages = Messages("Tell me about the lighthouse.");
    // An OpenRouter chat passes on no length limit: the simulator's default
    // length, as asked straight without one.
    JSON direct = {{"model", model}, {"messages", messages}};
    if (model != kOpenRouterModel) direct["max_tokens"] = 10;
    const std::string expected =
        Call(simURL_ + "/v1/chat/completions", direct)["choices"][0]["message"]["content"];
    ASSERT_FALSE(expected.empty());
    ExpectWholeAndStreamed("/v1/chat/completions",
                           {{"model", model}, {"messages", messages}, {"max_tokens", 10}},
                           "/choices/0/message/content"_json_pointer, expected);
  }
  for (const auto& line : node_->Lines()) {
    EXPECT_EQ(line.find(kProviderKey), std::string::npos) << line;
  }
}

// Zelvo's requests carry a prompt built from the messages, so the text is the
// node's own: the same whole and streamed.
TEST_F(ToolsTest, ZelvoChatArrivesWholeAndPieceByPiece) {
  const JSON body = {{"model", kZelvoModel}, {"messages", Messages("Tell me about the dunes.")}};
  const JSON whole = Call(frontDoor_ + "/v1/chat/completions", body);
  const std::string text = whole["choices"][0]["message"]["content"].get<std::string>();
  ASSERT_FALSE(text.empty()) << whole.dump();
  ExpectWholeAndStreamed("/v1/chat/completions", body, "/choices/0/message/content"_json_pointer,
                         text);
}

TEST_F(ToolsTest, ClientLeavingAProviderStreamCancelsTheTaskOnTheNode) {
  ExpectLeavingAStreamCancelsItsTask(kProviderModel);
}

// The official OpenAI Node SDK (npm "openai", the version tests/sdk pins,
// which scripts/install-deps installs there) against the front door, called
// with its defaults: tests/sdk/front_door.mjs lists and retrieves the models,
// chats whole and streamed with the usage chunk, completes, and embeds (the
// SDK asks for Base64 by default and decodes it itself). What it got must be
// what the simulator answers directly. A missing node or SDK fails the test:
// the install script provides both.
TEST_F(ToolsTest, OfficialOpenAINodeSDKGetsTheSimulatorsAnswers) {
  const std::string nodeJS = ExecutableOnPath("node");
  ASSERT_FALSE(nodeJS.empty()) << "node (Node.js) is not on PATH: run scripts/install-deps";
  const std::string sdkDir = std::string(VANTOR_SOURCE_DIR) + "/tests/sdk";
  const JSON pinned = SourceFileJSON("tests/sdk/package.json");
  ASSERT_TRUE(pinned.contains("/dependencies/openai"_json_pointer)) << pinned.dump();
  ASSERT_TRUE(std::filesystem::exists(sdkDir + "/node_modules/openai/package.json"))
      << "the OpenAI Node SDK is not installed in " << sdkDir
      << "/node_modules: run scripts/install-deps";

  auto run = NodeProcess::Start(
      nodeJS, {}, {sdkDir + "/front_door.mjs", frontDoor_ + "/v1", kChatModel, kEmbedModel},
      "[sdk] ", true);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  ASSERT_EQ((*run)->WaitExit(kFaultWait), std::optional<int>(0));
  const std::string reportText = AfterPrefix(**run, "SDK-REPORT ");
  auto parsed = base::ParseJSON(reportText);
  ASSERT_TRUE(parsed.has_value() && parsed->is_object()) << "no report: " << reportText;
  const JSON& report = *parsed;
  SCOPED_TRACE(report.dump());
  EXPECT_EQ(report["sdkVersion"], pinned["dependencies"]["openai"])
      << "tests/sdk/node_modules holds another SDK version than the one pinned: run "
         "scripts/install-deps";

  // Models: each listed one retrieved as listed, the one with a slash too,
  // and OpenAI's 404 for a model nobody serves.
  std::vector<std::string> ids;
  for (const auto& model : report["models"]) ids.push_back(model.value("id", ""));
  for (const std::string model : {kChatModel, kEmbedModel, kOpenRouterModel}) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), model), ids.end()) << model;
  }
  EXPECT_EQ(report["retrieved"], report["models"]);
  EXPECT_EQ(report["missing"], (JSON{{"thrown", true},
                                     {"notFoundError", true},
                                     {"status", 404},
                                     {"type", "invalid_request_error"},
                                     {"code", "model_not_found"},
                                     {"param", nullptr}}));

  // Chat, whole and streamed, with the simulator's text and token counts.
  const JSON messages = Messages("Tell me about the harbour.");  // the script's
  const JSON direct = Call(simURL_ + "/api/chat", {{"model", kChatModel},
                                                   {"messages", messages},
                                                   {"stream", false},
                                                   {"options", {{"num_predict", 10}}}});
  const std::string expected = direct["message"]["content"];
  ASSERT_FALSE(expected.empty());
  const JSON usage = {{"prompt_tokens", direct["prompt_eval_count"]},
                      {"completion_tokens", direct["eval_count"]},
                      {"total_tokens", direct["prompt_eval_count"].get<double>() +
                                           direct["eval_count"].get<double>()}};
  EXPECT_EQ(report["chat"]["content"], expected);
  EXPECT_EQ(report["chat"]["usage"], usage);

  const JSON& stream = report["stream"];
  std::string streamed;
  for (const auto& piece : stream["pieces"]) streamed += piece.get<std::string>();
  EXPECT_EQ(streamed, expected);
  EXPECT_GE(stream["pieces"].size(), 3u);  // ten tokens at 40 per second
  EXPECT_TRUE(stream["finishReason"].is_string());
  // One usage chunk, the last, with the counts; "usage": null on the others.
  EXPECT_EQ(stream["usageChunks"], 1);
  EXPECT_EQ(stream["afterUsage"], 0);
  EXPECT_EQ(stream["nullUsage"].get<double>(), stream["chunks"].get<double>() - 1);
  EXPECT_EQ(stream["usage"], usage);

  // Completion: the prompt alone reaches Ollama (see the completion test).
  const JSON generated =
      Call(simURL_ + "/api/generate",
           {{"model", kChatModel}, {"prompt", "Once upon a time"}, {"stream", false}});
  EXPECT_EQ(report["completion"]["text"], generated["response"]);

  // Embedding: the SDK's default (Base64, decoded by the SDK) and "float"
  // both carry the simulator's vector, as float32 values.
  const JSON vector = Call(simURL_ + "/api/embed",
                           {{"model", kEmbedModel}, {"input", "the quiet sea"}})["embeddings"][0];
  ASSERT_EQ(vector.size(), 16u) << vector.dump();  // the simulator's default size
  EXPECT_EQ(report["embedding"]["count"], 1);
  for (const char* key : {"vector", "floatVector"}) {
    SCOPED_TRACE(key);
    const JSON& got = report["embedding"][key];
    ASSERT_EQ(got.size(), vector.size());
    for (size_t i = 0; i < vector.size(); ++i) {
      EXPECT_NEAR(got[i].get<double>(), vector[i].get<double>(), 1e-6) << i;
    }
  }
}

}  // namespace
}  // namespace vantor::e2e
