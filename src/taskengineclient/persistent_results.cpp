// Streaming of result chunks on the persistent stream.
#include <pthread.h>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "metrics/metrics.h"
#include "taskengineclient/persistent_client.h"

namespace vantor::taskengineclient {

using base::Error;
using base::Result;

Result<void> PersistentGRPCClient::StreamTaskResultChunks(
    const base::ContextPtr& /*ctx_: the caller ends the relay by closing_ the chunk queue*/,
    const std::string& taskID, std::shared_ptr<base::Channel<std::string>> chunks,
    std::shared_ptr<base::Channel<bool>> done) {
  if (!currentStream()) return std::unexpected(Error("stream not started"));
  auto self = shared_from_this();
  spawn(
      [self, taskID, chunks, done] {
        pthread_setname_np(pthread_self(), "chunk-sender");
        int count = 0;
        bool failed = false;
        while (auto chunk = chunks->Recv()) {
          ++count;
          ::taskengine::ClientMessage msg;
          auto* rc = msg.mutable_result_chunk();
          rc->set_task_id(taskID);
          // The engine's text field must be UTF-8; a chunk that is (the
          // usual case) is moved into the message rather than copied.
          const size_t length = chunk->size();
          if (base::IsValidUTF8(*chunk)) {
            rc->set_content_chunk(std::move(*chunk));
          } else {
            rc->set_content_chunk(base::ValidUTF8(*chunk));
          }
          rc->set_done(false);
          // Always the stream current at this moment, so that chunks go on
          // after a reconnection made by another thread.
          if (auto sent = self->sendMessage(self->currentStream(), msg); !sent) {
            base::LogWarnf("Failed to send chunk {} for task {}: {}", count, taskID, sent.error());
            failed = true;
            break;
          }
          metrics::Global().ResultChunk(length);
          if (count == 1) metrics::Global().FirstChunkSent(taskID);
          base::LogDebugf("Sent chunk {} for task {} (length: {})", count, taskID, length);
        }
        if (!failed) {
          base::LogDebugf("All chunks sent for task {} (total: {}), sending done signal", taskID,
                          count);
          // The pause lets the engine take in the last chunk before the end.
          base::SleepFor(base::Context::Background(), self->timings_.chunkDonePause);
          ::taskengine::ClientMessage msg;
          msg.mutable_result_chunk()->set_task_id(taskID);
          msg.mutable_result_chunk()->set_done(true);
          if (auto sent = self->sendMessage(self->currentStream(), msg); sent) {
            base::LogDebugf("Done signal sent for task {}", taskID);
          } else {
            base::LogWarnf("Failed to send done signal for task {}: {}", taskID, sent.error());
          }
        }
        done->TrySend(true);
      },
      /*joinOnClose=*/false);
  return base::Ok();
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
