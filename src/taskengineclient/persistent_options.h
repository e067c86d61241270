#pragma once

// How a PersistentGRPCClient is configured at construction: the options that
// NewPersistentGRPCClient applies in order, and the waits of the client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/duration.h"

namespace vantor::taskengineclient {

// Called with the engine's parallel-workers override from a heartbeat answer.
using OnHeartbeatResponse = std::function<void(int32_t)>;

// The error result of a pushed task that finds the task queue full: it is
// answered at once instead of being dropped.
inline constexpr std::string_view kTaskQueueFullMessage =
    "task queue full: the node cannot take the task now";

// gRPC's wait for a connection state change cannot be woken, so the wait for
// the engine's connection is taken in slices of this length, and the client's
// close ends it within one slice.
inline constexpr base::Duration kConnectWaitSlice = std::chrono::milliseconds(50);

// How long a finished result waits for the stream to be back and registered
// when it finds the stream down; after that it is given up.
inline constexpr base::Duration kResultHoldLimit = std::chrono::minutes(5);

// Every unary call to the engine (GetTaskStatus) ends after this long: an
// engine that never answers must not hold the caller for ever.
inline constexpr base::Duration kUnaryCallDeadline = std::chrono::seconds(10);

// A result chunk is written by the stream's writer: the thread that queued it
// (the back-end's reader) when the stream is free, else the thread writing at
// that moment, before it stops, unless something of its task is with the
// chunk writer. On a link that keeps up no thread is woken for a chunk. A
// write that takes longer than kChunkHereSlowWrite shows a link that has
// fallen behind, where a blocked write would hold the reader, and a writer
// that has written others' chunks for that long a stream that cannot keep up
// with the relays; for the next kChunkHerePause every chunk goes to the chunk
// writer, which supersedes queued chunks instead.
inline constexpr base::Duration kChunkHereSlowWrite = std::chrono::milliseconds(1);
inline constexpr base::Duration kChunkHerePause = std::chrono::seconds(1);

// The waits of the persistent client. Production uses the defaults; tests
// shorten them.
struct PersistentClientTimings {
  // Stream opening in Start: waits of 1 s and 2 s between the 3 attempts.
  base::Duration startRetryBase = std::chrono::seconds(1);
  // How long the opening of a stream waits for the connection to the engine
  // to come up before it counts as failed.
  base::Duration connectWait = std::chrono::seconds(10);
  // Pause before the second send of a message whose first send failed with a
  // network error, and the longer one used by Register.
  base::Duration sendRetryPause = std::chrono::seconds(1);
  base::Duration registerRetryPause = std::chrono::seconds(2);
  // The heartbeat that follows every registration answer.
  base::Duration heartbeatAfterRegister = std::chrono::milliseconds(100);
  // Pause between the last result chunk and the done message.
  base::Duration chunkDonePause = std::chrono::milliseconds(500);
  // A chunk written by the stream's writer slower than this, or a turn of it
  // writing others' chunks longer, sends every chunk through the chunk writer
  // for the pause after it.
  base::Duration chunkHereSlowWrite = kChunkHereSlowWrite;
  base::Duration chunkHerePause = kChunkHerePause;
  // Reconnection back-off: first wait, and the wait used once the last one
  // reached backoffCapThreshold.
  base::Duration reconnectFirstWait = std::chrono::seconds(2);
  base::Duration backoffCapThreshold = std::chrono::seconds(30);
  base::Duration backoffCap = std::chrono::seconds(60);
  // After the reading side of a stream failed on our end (a message that does
  // not parse), the engine has not ended the call and never will: the call is
  // cancelled once this grace has passed without the engine's final status.
  base::Duration finishGrace = std::chrono::seconds(2);
  // On Close, how long the engine has to end the half-closed call, and so to
  // read every message sent before it, before the call is cancelled.
  base::Duration closeWait = std::chrono::seconds(2);
  // A result that finds the stream down waits at most this long for it.
  base::Duration resultHoldLimit = kResultHoldLimit;
  // Deadline of each unary call.
  base::Duration unaryCallDeadline = kUnaryCallDeadline;
};

// The construction configuration that options adjust.
struct persistentClientConfig {
  OnHeartbeatResponse onHeartbeatResponse;
  int taskChanBufferSize = 64;
  base::Duration registrationTimeout = std::chrono::seconds(30);
  PersistentClientTimings timings;
};

using PersistentClientOption = std::function<void(persistentClientConfig&)>;

PersistentClientOption WithOnHeartbeatResponse(OnHeartbeatResponse callback);
PersistentClientOption WithRegistrationTimeout(base::Duration timeout);
PersistentClientOption WithTimings(PersistentClientTimings timings);
// Sets timings.connectWait alone, after any WithTimings before it.
PersistentClientOption WithConnectWait(base::Duration wait);

}  // namespace vantor::taskengineclient
