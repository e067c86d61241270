// Streaming of result chunks on the persistent stream.
#include <pthread.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "metrics/metrics.h"
#include "taskengineclient/persistent_client.h"

namespace vantor::taskengineclient {

using base::Error;
using base::Result;

// One streamed task's chunks on their way: touched by the chunk writer only,
// once registered.
struct PersistentGRPCClient::ChunkTask {
  std::string taskID;
  base::ChannelPtr<std::string> chunks;
  base::ChannelPtr<bool> done;
  int count = 0;                          // chunks taken so far, each numbered in the log
  bool closed = false;                    // the chunk queue is closed and empty
  bool failed = false;                    // a send failed: nothing more is sent for it
  std::optional<base::TimePoint> doneAt;  // when its done marker goes out
};

Result<void> PersistentGRPCClient::StreamTaskResultChunks(
    const base::ContextPtr& /*ctx_: the caller ends the relay by closing_ the chunk queue*/,
    const std::string& taskID, std::shared_ptr<base::Channel<std::string>> chunks,
    std::shared_ptr<base::Channel<bool>> done) {
  if (!currentStream()) return std::unexpected(Error("stream not started"));
  auto task = std::make_shared<ChunkTask>();
  task->taskID = taskID;
  task->chunks = std::move(chunks);
  task->done = std::move(done);
  task->chunks->Subscribe(chunkWaker_);
  bool start = false;
  {
    std::lock_guard lock(chunksMu_);
    chunkTasks_.push_back(task);
    start = !chunkWriterRunning_;
    chunkWriterRunning_ = true;
  }
  chunkWaker_->Notify();
  if (start) {
    auto self = shared_from_this();
    spawn([self] { self->writeChunks(); }, /*joinOnClose=*/false);
  }
  return base::Ok();
}

void PersistentGRPCClient::dropChunkTask(const std::shared_ptr<ChunkTask>& task) {
  task->chunks->Unsubscribe(chunkWaker_);
  task->done->TrySend(true);
  std::lock_guard lock(chunksMu_);
  std::erase(chunkTasks_, task);
}

// The chunk writer. Each round takes every chunk queued for every task, in
// each task's order, and sends them as one run (gRPC may put them in one
// write), then the done markers that are due; it sleeps only when nothing is
// queued and no done marker is due. A task ends with its done marker, sent
// the done pause after its last chunk so that the engine takes in that chunk
// first, or with its first failed send; either way its done flag is put.
void PersistentGRPCClient::writeChunks() {
  pthread_setname_np(pthread_self(), "chunk-sender");
  struct Item {
    std::shared_ptr<ChunkTask> task;
    size_t length = 0;
    bool doneMarker = false;
  };
  std::vector<::taskengine::ClientMessage> msgs;
  std::vector<Item> items;
  std::vector<std::shared_ptr<ChunkTask>> tasks;
  for (;;) {
    {
      std::lock_guard lock(chunksMu_);
      if (chunkTasks_.empty()) {
        chunkWriterRunning_ = false;
        return;
      }
      tasks = chunkTasks_;
    }
    msgs.clear();
    items.clear();
    std::optional<base::TimePoint> wakeAt;
    bool closedNow = false;
    const base::TimePoint now = base::Clock::now();
    for (const auto& task : tasks) {
      if (task->doneAt) {
        if (now < *task->doneAt) {
          wakeAt = wakeAt ? std::min(*wakeAt, *task->doneAt) : *task->doneAt;
          continue;
        }
        auto& msg = msgs.emplace_back();
        msg.mutable_result_chunk()->set_task_id(task->taskID);
        msg.mutable_result_chunk()->set_done(true);
        items.push_back({task, 0, true});
        continue;
      }
      for (;;) {
        auto next = task->chunks->TryRecv();
        if (next.state == base::RecvState::kClosed) {
          task->closed = true;
          closedNow = true;
        }
        if (next.state != base::RecvState::kValue) break;
        std::string& chunk = *next.value;
        auto* rc = msgs.emplace_back().mutable_result_chunk();
        rc->set_task_id(task->taskID);
        // The engine's text field must be UTF-8; a chunk that is (the usual
        // case) is moved into the message rather than copied.
        const size_t length = chunk.size();
        if (base::IsValidUTF8(chunk)) {
          rc->set_content_chunk(std::move(chunk));
        } else {
          rc->set_content_chunk(base::ValidUTF8(chunk));
        }
        rc->set_done(false);
        items.push_back({task, length, false});
      }
    }
    if (msgs.empty() && !closedNow) {
      chunkWaker_->WaitUntil(wakeAt);
      continue;
    }

    // Always the stream current at this moment, so that chunks go on after a
    // reconnection made by another thread.
    const auto outcomes = sendMessages(currentStream(), msgs);
    for (size_t i = 0; i < items.size(); ++i) {
      const Item& item = items[i];
      ChunkTask& task = *item.task;
      if (task.failed) continue;
      const auto& sent = outcomes[i];
      if (item.doneMarker) {
        if (sent) {
          base::LogDebugf("Done signal sent for task {}", task.taskID);
        } else {
          base::LogWarnf("Failed to send done signal for task {}: {}", task.taskID, sent.error());
        }
        dropChunkTask(item.task);
        continue;
      }
      ++task.count;
      if (!sent) {
        base::LogWarnf("Failed to send chunk {} for task {}: {}", task.count, task.taskID,
                       sent.error());
        task.failed = true;
        dropChunkTask(item.task);
        continue;
      }
      metrics::Global().ResultChunk(item.length);
      if (task.count == 1) metrics::Global().FirstChunkSent(task.taskID);
      base::LogDebugf("Sent chunk {} for task {} (length: {})", task.count, task.taskID,
                      item.length);
    }
    for (const auto& task : tasks) {
      if (!task->closed || task->failed || task->doneAt) continue;
      base::LogDebugf("All chunks sent for task {} (total: {}), sending done signal", task->taskID,
                      task->count);
      // The pause lets the engine take in the last chunk before the end.
      task->doneAt = base::Clock::now() + timings_.chunkDonePause;
    }
  }
}

Result<void> PersistentGRPCClient::StreamE2EEResultChunks(
    const base::ContextPtr& /*ctx_*/, const std::string& taskID,
    std::shared_ptr<base::Channel<E2EEResultChunk>> chunks) {
  StreamPtr bound = currentStream();
  if (!bound) return std::unexpected(Error("stream not started"));
  auto self = shared_from_this();
  spawn(
      [self, bound, taskID, chunks] {
        pthread_setname_np(pthread_self(), "chunk-sender");
        int count = 0;
        while (auto chunk = chunks->Recv()) {
          ++count;
          ::taskengine::ClientMessage msg;
          auto* enc = msg.mutable_e2ee_result_chunk();
          enc->set_seq(chunk->Seq);
          enc->set_nonce(chunk->Nonce);
          enc->set_ciphertext(chunk->Ciphertext);
          enc->set_final(chunk->Final);
          enc->set_task_id(taskID);
          if (auto sent = self->sendMessage(bound, msg); !sent) {
            base::LogWarnf("Failed to send E2EE chunk {} for task {}: {}", count, taskID,
                           sent.error());
            return;
          }
          base::LogDebugf("Sent E2EE chunk seq={} for task {} (ciphertext_len={}, final={})",
                          chunk->Seq, taskID, chunk->Ciphertext.size(), chunk->Final);
        }
        base::LogDebugf("All E2EE chunks sent for task {} (total: {})", taskID, count);
      },
      /*joinOnClose=*/false);
  return base::Ok();
}

}  // namespace vantor::taskengineclient
