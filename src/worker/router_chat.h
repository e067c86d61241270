#pragma once

// Chat on OpenRouter and on Zelvo: the requests built from a task's request
// data, the wait between rate-limited OpenRouter calls, and the result
// objects.
//
// These are the worker's own steps, private to src/worker and its tests.

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "providers/openrouter/types.h"
#include "providers/zelvo/client.h"
#include "taskengineclient/task.h"
#include "worker/openrouter_backend.h"

namespace vantor::worker {

// ---- OpenRouter ----------------------------------------------------------------------

// Each object of `messages` as a message with its text "role" and "content"
// (empty otherwise); other elements are skipped.
std::vector<providers::openrouter::ChatMessage> buildOpenRouterMessages(const base::JSON& messages);

// The request for `task`: its model exactly, "stream", "temperature", the text
// elements of "modalities", and "reasoning" {"enabled": true} only when the
// request data switches it on.
providers::openrouter::ChatRequest configureOpenRouterRequest(
    const taskengineclient::Task& task, std::vector<providers::openrouter::ChatMessage> messages);

// Whether the task's "modalities" list holds the text "image".
bool openRouterImageGeneration(const taskengineclient::Task& task);

// The wait after rate-limit refusal `attempt` (from 0) whose server delay is
// `retryAfter`: the delay itself after the first, raised to at least
// 2^attempt backoff units after later ones; never below zero nor above the
// longest wait.
base::Duration openRouterRetryWait(int attempt, base::Duration retryAfter,
                                   const OpenRouterRetryTimings& timings);

// The result object of one answer; an answer without a choice is an error.
base::Result<base::JSON> openRouterChatResult(const providers::openrouter::ChatResponse& answer,
                                              bool imageGeneration);

// The result object a streamed chat submits: the content as "content" and
// "output", the snapshot's token counts, and "image_url" when `withImage`.
base::JSON openRouterStreamResult(const std::string& content,
                                  const providers::openrouter::ChatResponse& snapshot,
                                  bool withImage);

// ---- Zelvo ------------------------------------------------------------------------

// The request for `task`; the error is the task's error message.
base::Result<providers::zelvo::ChatRequest> buildZelvoChatRequest(
    const taskengineclient::Task& task);

// The result object of one answer.
base::JSON zelvoChatResult(const providers::zelvo::ChatResponse& answer);

// The result object a streamed chat submits, from the content and thinking
// kept by the relay and the last response received.
base::JSON zelvoResultData(const std::string& content, const std::string& thinking,
                           const providers::zelvo::ChatResponse& last);

}  // namespace vantor::worker
