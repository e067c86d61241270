// The heartbeat loop and the task-status monitor of the worker core.
#include "asyncworker/core.h"
#include "base/format.h"
#include "base/log.h"
#include "base/select.h"
#include "base/timer.h"
#include "taskengineclient/network_errors.h"

namespace vantor::asyncworker {

namespace {

// Waits for the next tick; false when the core's context ended first.
bool NextTick(base::Ticker& ticker, const base::ContextPtr& ctx) {
  bool ticked = false;
  // The end of the context runs an empty callback, so `ticked` stays false and the caller leaves
  // its loop.
  base::Select().Tick(ticker, [&] { ticked = true; }).Done(ctx, [] {}).Wait();
  return ticked;
}

}  // namespace

// Beats once before the first wait, then once per tick. A failed beat is logged and the loop goes
// on, unless a later one is a refusal: halt then clears Running_ and ends the context, so active()
// turns false.
void Core::HeartbeatLoop() {
  base::Ticker ticker(timings_.heartbeatInterval);
  if (auto beat = EngineClient_->Heartbeat(); !beat) {
    base::LogWarnf("Initial heartbeat failed: {}", beat.error());
  }
  while (active()) {
    if (!NextTick(ticker, ctx_)) break;
    if (auto beat = EngineClient_->Heartbeat(); !beat) {
      base::LogWarnf("Heartbeat failed: {}", beat.error());
      // A refusal ends the node even while every worker is busy with a task.
      if (taskengineclient::isEngineRefusal(beat.error().Message())) halt(beat.error());
    }
  }
  ticker.Stop();
}

void Core::TaskStatusMonitor() {
  struct Entry {
    std::string id;
    base::TimePoint start;
    std::string status;
  };
  base::Ticker ticker(timings_.taskStatusInterval);
  while (active()) {
    if (!NextTick(ticker, ctx_)) break;
    // Copied under the shared lock, then worked through without it: the engine calls may block,
    // and removeActiveTask takes the same mutex exclusively, which would deadlock here.
    std::vector<Entry> entries;
    {
      std::shared_lock lock(TaskMutex_);
      entries.reserve(ActiveTasks_.size());
      for (const auto& [id, info] : ActiveTasks_)
        entries.push_back({id, info.StartTime, info.Status});
    }
    const base::TimePoint now = base::Clock::now();
    for (const auto& entry : entries) {
      // With the default of one hour, a task aged 61 minutes is dropped and one of exactly 60 is
      // kept. Only the table entry goes; the handler is not cancelled here.
      if (now - entry.start > timings_.stuckTaskAge) {
        removeActiveTask(entry.id);
        base::LogWarnf("Task {} appears to be stuck, clearing status", entry.id);
        continue;
      }
      if (entry.status.empty()) continue;
      if (auto sent = EngineClient_->UpdateTaskStatus(entry.id, entry.status); !sent) {
        base::LogWarnf("Failed to send task status update ({}): {}", entry.status, sent.error());
      }
    }
  }
  ticker.Stop();
}

// The caller must not hold TaskMutex_. An id no longer in the table is no error; erase then does
// nothing.
void Core::removeActiveTask(const std::string& id) {
  std::unique_lock lock(TaskMutex_);
  ActiveTasks_.erase(id);
}

}  // namespace vantor::asyncworker
