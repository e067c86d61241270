// Streaming of result chunks on the persistent stream.
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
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

// One streamed task's chunks on their way. Its chunks are written either by
// the stream's writer (the thread that queued them, or the one writing when
// they were queued) or by the chunk writer, never by both at once: `here`
// and `busy` mark chunks taken and not yet written, so that no chunk
// overtakes another of its task.
struct PersistentGRPCClient::ChunkTask {
  std::string taskID;
  base::ChannelPtr<std::string> chunks;
  base::ChannelPtr<bool> done;
  std::mutex mu;                          // guards the fields below
  bool here = false;                      // with the stream's writer (chunksHere_)
  bool busy = false;                      // chunks taken by the chunk writer, being written
  bool forWriter = false;                 // queued chunks, or the end, wait for the writer
  int count = 0;                          // chunks taken so far, each numbered in the log
  bool closed = false;                    // the chunk queue is closed and empty
  bool failed = false;                    // a send failed: nothing more is sent for it
  std::optional<base::TimePoint> doneAt;  // when its done marker goes out
};

namespace {

// At most this many chunks go out in one run of the stream's writer: a write
// that finds the link behind holds the thread for the rest of its run, and
// the chunks left for the next run go to the chunk writer once the writer has
// seen it.
constexpr size_t kMaxChunksPerRun = 16;

// The result_chunk message of one chunk. The engine's text field must be
// UTF-8; a chunk that is (the usual case) is moved into the message rather
// than copied.
void fillChunk(::taskengine::ClientMessage& msg, const std::string& taskID, std::string&& chunk) {
  auto* rc = msg.mutable_result_chunk();
  rc->set_task_id(taskID);
  if (base::IsValidUTF8(chunk)) {
    rc->set_content_chunk(std::move(chunk));
  } else {
    rc->set_content_chunk(base::ValidUTF8(chunk));
  }
  rc->set_done(false);
}

// Takes the task's queued chunks, oldest first, into `msgs` until it holds
// `max`, calling `taken` with each chunk's length; the state that ended it
// (kValue: `msgs` is full). The caller holds task.mu.
template <class ChunkTask, class Taken>
base::RecvState takeChunks(ChunkTask& task, size_t max,
                           std::vector<::taskengine::ClientMessage>& msgs, const Taken& taken) {
  while (msgs.size() < max) {
    auto next = task.chunks->TryRecv();
    if (next.state != base::RecvState::kValue) return next.state;
    taken(next.value->size());
    fillChunk(msgs.emplace_back(), task.taskID, std::move(*next.value));
  }
  return base::RecvState::kValue;
}

}  // namespace

Result<void> PersistentGRPCClient::StreamTaskResultChunks(
    const base::ContextPtr& /*ctx_: the caller ends the relay by closing_ the chunk queue*/,
    const std::string& taskID, std::shared_ptr<base::Channel<std::string>> chunks,
    std::shared_ptr<base::Channel<bool>> done) {
  if (!currentStream()) return std::unexpected(Error("stream not started"));
  auto task = std::make_shared<ChunkTask>();
  task->taskID = taskID;
  task->chunks = std::move(chunks);
  task->done = std::move(done);
  // Weak: the chunk queue holds the hook, and the task holds the queue.
  std::weak_ptr<PersistentGRPCClient> weakSelf = weak_from_this();
  std::weak_ptr<ChunkTask> weakTask = task;
  task->chunks->OnQueued([weakSelf, weakTask] {
    auto self = weakSelf.lock();
    auto t = weakTask.lock();
    if (self && t) self->chunkQueued(t);
  });
  {
    // Chunks queued before the hook was set, and the end, are the writer's.
    std::lock_guard lock(task->mu);
    task->forWriter = task->chunks->Len() > 0 || task->chunks->Closed();
  }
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
  task->chunks->OnQueued(nullptr);
  task->done->TrySend(true);
  std::lock_guard lock(chunksMu_);
  std::erase(chunkTasks_, task);
}

// On the thread that queued a chunk or closed the queue. Unless something of
// the task is with the chunk writer or a slow write was seen lately, the
// task joins the tasks whose chunks the stream's writer takes (writeChunksHere):
// this thread when nobody writes, else the thread writing now, before it
// stops. Anything else is handed to the chunk writer.
void PersistentGRPCClient::chunkQueued(const std::shared_ptr<ChunkTask>& task) {
  {
    std::unique_lock lock(task->mu);
    if (task->failed || task->here) return;  // a writer takes the new chunk with the rest
    if (task->busy || task->forWriter || task->closed || task->doneAt ||
        base::Clock::now() < chunksHereOffUntil_.load(std::memory_order_relaxed)) {
      task->forWriter = true;
      lock.unlock();
      chunkWaker_->Notify();
      return;
    }
    task->here = true;
  }
  {
    std::lock_guard lock(chunksMu_);
    chunksHere_.push_back(task);
  }
  sendQueue_.Drain();
}

// The send queue's drain, on whichever thread holds the writer's turn: every
// chunk queued for the tasks in chunksHere_, in each task's order, as one run
// (gRPC may put it in one write); again while tasks join meanwhile. A task
// whose queue is closed goes on with the chunk writer, and so does every task
// once a write here was slow or this thread has been writing others' chunks
// for as long (since `since`): the stream cannot keep up with the relays, and
// no relay's thread is held for the others.
void PersistentGRPCClient::writeChunksHere(const SendQueue<Outgoing>::WriteFn& write,
                                           base::TimePoint since) {
  HereRun& run = hereRun_;
  for (;;) {
    run.joined.clear();
    {
      std::lock_guard lock(chunksMu_);
      run.joined.swap(chunksHere_);
    }
    if (run.joined.empty()) break;
    const bool off = base::Clock::now() < chunksHereOffUntil_.load(std::memory_order_relaxed);
    run.tasks.clear();
    run.msgs.clear();
    run.items.clear();
    for (auto& task : run.joined) {
      std::lock_guard lock(task->mu);
      const bool closed = !off && takeChunks(*task, kMaxChunksPerRun, run.msgs, [&](size_t length) {
                                    run.items.emplace_back(task.get(), length);
                                  }) == base::RecvState::kClosed;
      run.tasks.push_back({std::move(task), closed || off});
    }

    run.outcomes.clear();
    if (!run.msgs.empty()) {
      // Always the stream current at this moment, as for every send.
      const StreamPtr s = currentStream();
      base::TimePoint began = base::Clock::now();
      for (size_t i = 0; i < run.msgs.size(); ++i) {
        if (!s) {
          run.outcomes.emplace_back(std::unexpected(Error("stream not available")));
          continue;
        }
        run.outcomes.push_back(write(Outgoing{s.get(), &run.msgs[i]}, i + 1 < run.msgs.size()));
        const base::TimePoint ended = base::Clock::now();
        if (ended - began > timings_.chunkHereSlowWrite ||
            ended - since > timings_.chunkHereSlowWrite) {
          chunksHereOffUntil_.store(ended + timings_.chunkHerePause, std::memory_order_relaxed);
        }
        began = ended;
      }
    }
    // A task's chunks are together in the run: their outcomes, then what
    // becomes of the task.
    bool wakeWriter = false;
    size_t i = 0;
    for (const HereRun::Taken& taken : run.tasks) {
      ChunkTask& task = *taken.task;
      std::unique_lock lock(task.mu);
      for (; i < run.items.size() && run.items[i].first == &task; ++i) {
        if (!task.failed) chunkOutcome(task, run.items[i].second, run.outcomes[i]);
      }
      if (task.failed) {
        task.here = false;
        lock.unlock();
        dropChunkTask(taken.task);
      } else if (taken.toWriter) {
        task.here = false;
        task.forWriter = true;
        wakeWriter = true;
      } else if (task.chunks->Len() > 0 || task.chunks->Closed()) {
        run.again.push_back(taken.task);  // queued while its chunks were written: stays here
      } else {
        task.here = false;
      }
    }
    if (wakeWriter) chunkWaker_->Notify();
    if (!run.again.empty()) {
      std::lock_guard lock(chunksMu_);
      chunksHere_.insert(chunksHere_.end(), run.again.begin(), run.again.end());
      run.again.clear();
    }
  }
  run.tasks.clear();  // nothing of a task is kept past its run
}

// Counts and logs a chunk's send; a failed one ends the task's chunks. The
// caller holds task.mu.
void PersistentGRPCClient::chunkOutcome(ChunkTask& task, size_t length, const Result<void>& sent) {
  ++task.count;
  if (!sent) {
    base::LogWarnf("Failed to send chunk {} for task {}: {}", task.count, task.taskID,
                   sent.error());
    task.failed = true;
    return;
  }
  metrics::Global().ResultChunk(length);
  if (task.count == 1) metrics::Global().FirstChunkSent(task.taskID);
  base::LogDebugf("Sent chunk {} for task {} (length: {})", task.count, task.taskID, length);
}

// The chunk writer. Each round takes every chunk queued for every task handed
// to it (chunks queued before the hook was set, the chunks after a slow write
// by the stream's writer, the end of the queue), in each task's order, and sends
// them as one run (gRPC may put them in one write), then the done markers
// that are due; it sleeps only when nothing is queued and no done marker is
// due. A task ends with its done marker, sent the done pause after its last
// chunk so that the engine takes in that chunk first, or with its first
// failed send; either way its done flag is put.
void PersistentGRPCClient::writeChunks() {
  pthread_setname_np(pthread_self(), "chunk-sender");
  struct Item {
    std::shared_ptr<ChunkTask> task;
    size_t length = 0;
    bool doneMarker = false;
  };
  std::vector<::taskengine::ClientMessage> msgs;
  std::vector<Item> items;
  std::vector<std::shared_ptr<ChunkTask>> tasks, taken;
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
    taken.clear();
    std::optional<base::TimePoint> wakeAt;
    bool closedNow = false;
    const base::TimePoint now = base::Clock::now();
    for (const auto& task : tasks) {
      std::lock_guard lock(task->mu);
      // Failed (and dropped) where it failed, or with the stream's writer,
      // which hands over when it needs to.
      if (task->failed || task->here || task->busy || (!task->forWriter && !task->doneAt)) continue;
      if (task->doneAt) {
        if (now < *task->doneAt) {
          wakeAt = wakeAt ? std::min(*wakeAt, *task->doneAt) : *task->doneAt;
          continue;
        }
        auto& msg = msgs.emplace_back();
        msg.mutable_result_chunk()->set_task_id(task->taskID);
        msg.mutable_result_chunk()->set_done(true);
        items.push_back({task, 0, true});
        task->busy = true;
        taken.push_back(task);
        continue;
      }
      const base::RecvState ended = takeChunks(*task, SIZE_MAX, msgs, [&](size_t length) {
        items.push_back({task, length, false});
        if (!task->busy) taken.push_back(task);
        task->busy = true;
      });
      if (ended == base::RecvState::kClosed) {
        task->closed = true;
        closedNow = true;
      }
      // Drained: the next chunk goes to the stream's writer first again.
      if (ended == base::RecvState::kEmpty) task->forWriter = false;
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
      std::unique_lock lock(task.mu);
      if (task.failed) continue;
      const auto& sent = outcomes[i];
      if (item.doneMarker) {
        lock.unlock();
        if (sent) {
          base::LogDebugf("Done signal sent for task {}", task.taskID);
        } else {
          base::LogWarnf("Failed to send done signal for task {}: {}", task.taskID, sent.error());
        }
        dropChunkTask(item.task);
        continue;
      }
      chunkOutcome(task, item.length, sent);
      if (task.failed) {
        lock.unlock();
        dropChunkTask(item.task);
      }
    }
    for (const auto& task : taken) {
      std::lock_guard lock(task->mu);
      task->busy = false;
    }
    for (const auto& task : tasks) {
      std::lock_guard lock(task->mu);
      if (!task->closed || task->failed || task->doneAt || task->busy) continue;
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
