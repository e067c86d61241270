// Text completion and embedding tasks. Both always run on Ollama.

#include "base/format.h"
#include "base/log.h"
#include "worker/request_data.h"
#include "worker/worker.h"

namespace vantor::worker {

namespace ollama = providers::ollama;
using asyncworker::DispatchResult;

// The model is sent to Ollama without a leading "ollama/", as chat does: the
// node advertises such aliases, and ensureModel looks up and pulls the bare
// name, so the bare name is the one Ollama has.
DispatchResult Worker::processCompletion(const base::ContextPtr& taskCtx,
                                         const taskengineclient::Task& task) {
  const auto* prompt = requestMember(task, "prompt");
  if (!prompt || !prompt->is_string()) return {std::nullopt, "invalid prompt in request data"};
  if (auto ensured = ensureModel(taskCtx, task.Model); !ensured) {
    return {std::nullopt, fmt::format("failed to ensure model: {}", ensured.error())};
  }
  std::vector<std::string> images =
      task.RequestData ? textElements(*task.RequestData, "images") : std::vector<std::string>{};
  const std::string model = stripOllamaPrefix(task.Model);
  if (isTrue(requestMember(task, "stream"))) {
    return processStreamingCompletion(taskCtx, task, model, prompt->get<std::string>(),
                                      std::move(images), true, std::nullopt);
  }
  if (!ollamaClient) {
    return {std::nullopt,
            "ollama generate failed: this node has no Ollama client (OLLAMA_ENABLED=false)"};
  }
  const bool vision = !images.empty();
  auto answer = ollamaClient->Generate(
      taskCtx,
      ollama::CompletionRequest{
          .Model = model, .Prompt = prompt->get<std::string>(), .Images = std::move(images)});
  if (!answer)
    return {std::nullopt, fmt::format("ollama generate failed: {}", answer.error()), true};

  const int64_t in = answer->PromptEvalCount;
  const int64_t out = answer->EvalCount;
  if (vision) {
    base::Logf(
        "Ollama vision generate response - Response length: {}, Prompt tokens: {}, Completion "
        "tokens: {}",
        answer->Response.size(), in, out);
    base::Logf("Vision generate token counts - Input: {}, Output: {}, Total: {}", in, out,
               in + out);
  } else {
    base::Logf("Ollama generate response - Response length: {}, Response: {}",
               answer->Response.size(), answer->Response);
  }
  base::JSON result = {
      {"text", answer->Response},
      {"response", answer->Response},
      {"content", answer->Response},
      {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}, {"total_tokens", in + out}}},
      {"prompt_eval_count", in},
      {"eval_count", out},
  };
  return {std::move(result), std::nullopt};
}

DispatchResult Worker::processStreamingCompletion(const base::ContextPtr& taskCtx,
                                                  const taskengineclient::Task& task,
                                                  const std::string& model,
                                                  const std::string& prompt,
                                                  std::vector<std::string> images, bool stream,
                                                  std::optional<base::JSON> options) {
  if (!ollamaClient) {
    return {
        std::nullopt,
        "ollama generate streaming failed: this node has no Ollama client (OLLAMA_ENABLED=false)"};
  }
  ollama::CompletionRequest request{.Model = model,
                                    .Prompt = prompt,
                                    .Images = std::move(images),
                                    .Stream = stream,
                                    .Options = std::move(options)};
  return StreamOllamaCompletion(taskCtx, task.ID, *EngineClient, *ollamaClient, std::move(request),
                                workerOptions.streamTimings);
}

DispatchResult Worker::processEmbedding(const base::ContextPtr& taskCtx,
                                        const taskengineclient::Task& task) {
  const auto* input = requestMember(task, "input");
  if (!input) return {std::nullopt, "invalid input in request data: input field is required"};
  if (auto ensured = ensureModel(taskCtx, task.Model); !ensured) {
    return {std::nullopt, fmt::format("failed to ensure model: {}", ensured.error())};
  }
  base::JSON sent;
  if (input->is_string()) {
    sent = *input;
  } else if (input->is_array()) {
    sent = base::JSON::array();
    for (const auto& element : *input) {
      if (!element.is_string()) {
        return {std::nullopt,
                fmt::format("invalid input in request data: array element is not a string, got {}",
                            base::GoTypeName(element))};
      }
      sent.push_back(element);
    }
  } else {
    return {std::nullopt,
            fmt::format("invalid input in request data: expected string or []string, got {}",
                        base::GoTypeName(*input))};
  }
  if (!ollamaClient) {
    return {std::nullopt,
            "ollama embeddings failed: this node has no Ollama client (OLLAMA_ENABLED=false)"};
  }
  auto answer = ollamaClient->Embeddings(
      taskCtx,
      ollama::EmbeddingRequest{.Model = stripOllamaPrefix(task.Model), .Input = std::move(sent)});
  if (!answer)
    return {std::nullopt, fmt::format("ollama embeddings failed: {}", answer.error()), true};

  auto& vectors = answer->Embeddings;
  base::Logf("Ollama embeddings response - Embeddings count: {}", vectors.size());
  if (!vectors.empty()) base::Logf("First embedding dimension: {}", vectors.front().size());
  base::JSON result = {{"embeddings", vectors}};
  if (vectors.size() == 1) result["embedding"] = vectors.front();
  return {std::move(result), std::nullopt};
}

}  // namespace vantor::worker
