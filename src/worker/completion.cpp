// Text completion and embedding tasks. Both always run on Ollama.

#include "base/format.h"
#include "base/log.h"
#include "worker/ollama_backend.h"
#include "worker/request_data.h"

namespace vantor::worker {

namespace ollama = providers::ollama;
using asyncworker::DispatchResult;

namespace {

// The text member `name` of the task's request data, moved out of it (the
// handler reads it nowhere else), so a long prompt is not held twice.
std::optional<std::string> takeRequestText(taskengineclient::Task& task, std::string_view name) {
  if (!task.RequestData) return std::nullopt;
  auto it = task.RequestData->find(name);
  if (it == task.RequestData->end() || !it->is_string()) return std::nullopt;
  return std::move(it->get_ref<std::string&>());
}

}  // namespace

// The model is sent to Ollama without a leading "ollama/", as chat does: the
// node advertises such aliases, and ensureModel looks up and pulls the bare
// name, so the bare name is the one Ollama has.
DispatchResult OllamaBackend::completion(const base::ContextPtr& ctx, taskengineclient::Task& task,
                                         const EnginePtr& engine) {
  const auto* found = requestMember(task, "prompt");
  if (!found || !found->is_string()) return {std::nullopt, "invalid prompt in request data"};
  if (auto ensured = EnsureModel(ctx, task.Model); !ensured) {
    return {std::nullopt, fmt::format("failed to ensure model: {}", ensured.error()),
            client_ != nullptr};
  }
  std::vector<std::string> images =
      task.RequestData ? textElements(*task.RequestData, "images") : std::vector<std::string>{};
  const bool stream = isTrue(requestMember(task, "stream"));
  ollama::CompletionRequest request{.Model = stripOllamaPrefix(task.Model),
                                    .Prompt = *takeRequestText(task, "prompt"),
                                    .Images = std::move(images),
                                    .Stream = stream};
  if (stream) {
    if (!client_) {
      return {std::nullopt,
              "ollama generate streaming failed: this node has no Ollama client "
              "(OLLAMA_ENABLED=false)"};
    }
    return StreamOllamaCompletion(ctx, task.ID, *engine, *client_, std::move(request), timings_);
  }
  if (!client_) {
    return {std::nullopt,
            "ollama generate failed: this node has no Ollama client (OLLAMA_ENABLED=false)"};
  }
  const bool vision = !request.Images.empty();
  auto answer = client_->Generate(ctx, std::move(request));
  if (!answer)
    return {std::nullopt, fmt::format("ollama generate failed: {}", answer.error()), true};

  const int64_t in = answer->PromptEvalCount;
  const int64_t out = answer->EvalCount;
  if (vision) {
    base::LogDebugf(
        "Ollama vision generate response - Response length: {}, Prompt tokens: {}, Completion "
        "tokens: {}",
        answer->Response.size(), in, out);
    base::LogDebugf("Vision generate token counts - Input: {}, Output: {}, Total: {}", in, out,
                    in + out);
  } else {
    base::LogDebugf("Ollama generate response - Response length: {}, Response: {}",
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
  return {std::move(result), std::nullopt, false, out};
}

// The input is moved out of the request data into the request, element by
// element, so a large batch is not held twice.
DispatchResult OllamaBackend::embedding(const base::ContextPtr& ctx, taskengineclient::Task& task) {
  const auto* found = requestMember(task, "input");
  if (!found) return {std::nullopt, "invalid input in request data: input field is required"};
  if (auto ensured = EnsureModel(ctx, task.Model); !ensured) {
    return {std::nullopt, fmt::format("failed to ensure model: {}", ensured.error()),
            client_ != nullptr};
  }
  base::JSON& input = task.RequestData->at("input");
  if (input.is_array()) {
    for (const auto& element : input) {
      if (!element.is_string()) {
        return {std::nullopt,
                fmt::format("invalid input in request data: array element is not a string, got {}",
                            base::GoTypeName(element))};
      }
    }
  } else if (!input.is_string()) {
    return {std::nullopt,
            fmt::format("invalid input in request data: expected string or []string, got {}",
                        base::GoTypeName(input))};
  }
  if (!client_) {
    return {std::nullopt,
            "ollama embeddings failed: this node has no Ollama client (OLLAMA_ENABLED=false)"};
  }
  auto answer = client_->Embeddings(
      ctx,
      ollama::EmbeddingRequest{.Model = stripOllamaPrefix(task.Model), .Input = std::move(input)});
  if (!answer)
    return {std::nullopt, fmt::format("ollama embeddings failed: {}", answer.error()), true};

  auto& vectors = answer->Embeddings;
  base::LogDebugf("Ollama embeddings response - Embeddings count: {}", vectors.size());
  if (!vectors.empty()) base::LogDebugf("First embedding dimension: {}", vectors.front().size());
  base::JSON result = {{"embeddings", vectors}};
  if (vectors.size() == 1) result["embedding"] = vectors.front();
  return {std::move(result), std::nullopt};
}

}  // namespace vantor::worker
