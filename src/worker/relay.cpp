/*
 * Holds the untemplated parts that RunStream and the relay build on: text framing, the locked
 * error, thread ownership and the handler's wait. RunStream reads the ErrorSlot only when
 * relayToEngine returns none, so a cancellation or a failed sender start wins over a provider
 * error.
 */
#include "worker/relay.h"

#include <pthread.h>

#include "base/log.h"
#include "base/select.h"

namespace vantor::worker {

using base::LogDebugf;
using base::LogWarnf;

// Thinking "2+2" with content "4" gives "<think>2+2</think>4"; empty thinking adds no tags.
std::string ThinkFramed(const std::string& content, const std::string& thinking) {
  if (thinking.empty()) return content;
  return "<think>" + thinking + "</think>" + content;
}

bool RealFinishReason(const std::string& reason) { return !reason.empty() && reason != "null"; }

void ErrorSlot::Set(base::Error err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}

std::optional<base::Error> ErrorSlot::Get() const {
  std::lock_guard lock(mu_);
  return err_;
}

StreamThreads::StreamThreads(const base::ContextPtr& parent) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
}

StreamThreads::~StreamThreads() {
  // Cancelling must come before the joins, or a provider still waiting on the network would block
  // them.
  cancel_();
  for (auto& t : threads_) t.join();
}

void StreamThreads::Start(const char* name, std::function<void()> fn) {
  // Only the pointer `name` is captured, so the string must outlive the thread's start.
  threads_.emplace_back([name, fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name);
    fn();
  });
}

std::optional<std::string> relayToEngine(const base::ContextPtr& ctx, const std::string& taskID,
                                         taskengineclient::EngineClient& engine,
                                         const base::ChannelPtr<std::string>& chunks,
                                         const base::ChannelPtr<bool>& done,
                                         std::string_view cancelledMessage,
                                         std::string_view chunksFailure) {
  LogDebugf("Starting to stream chunks for task {}", taskID);
  if (auto started = engine.StreamTaskResultChunks(ctx, taskID, chunks, done); !started) {
    LogWarnf("Error streaming chunks for task {}: {}", taskID, started.error());
    return fmt::format("{}: {}", chunksFailure, started.error());
  }
  LogDebugf("Waiting for streaming completion for task {}", taskID);
  bool cancelled = false;
  // Whatever arrives on `done` counts as completion, its value ignored; only the context's branch
  // sets `cancelled`.
  base::Select()
      .Recv<bool>(done, [](std::optional<bool>) {})
      .Done(ctx, [&] { cancelled = true; })
      .Wait();
  if (cancelled) {
    LogDebugf("Context cancelled for task {}", taskID);
    return std::string(cancelledMessage);
  }
  LogDebugf("Streaming completed successfully for task {}", taskID);
  return std::nullopt;
}

}  // namespace vantor::worker
