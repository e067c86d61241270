#pragma once

// The streamed chat-completions answer, read for this client and for the
// clients of services that speak the same event stream: each names how an
// event's data is decoded and how the chunks fold into the answer so far.
//
//   struct StreamState {
//     void update(const ChatResponse& chunk);  // a chunk with at least one choice
//     ChatResponse snapshot() const;           // the answer so far, as a copy
//     bool finished() const;                   // stop after this event's snapshot
//     bool gathered() const;                   // a last snapshot when the stream ends
//     bool answered() const;                   // some answer came: text, a finish reason
//   };
//   return openai::ReadChatStream(http, ctx, std::move(call), DecodeChatResponse,
//                                 StreamState{}, out);
//
// Each event whose data decodes and carries a choice is folded in, and a
// snapshot of the answer so far is put on `out`; data that does not decode is
// logged and passed over, and a chunk without a choice is passed over. The
// stream ends at "[DONE]", at the end of the body, or after the snapshot of an
// event that leaves the state finished; at "[DONE]" or the end of the body a
// state that gathered anything sends its snapshot once more. A body that ends
// without "[DONE]" and without any answer (no text, no finish reason) is a
// failure, kNoAnswer, not an empty success: a server that drops the stream
// before it answers, or answers with something other than an event stream.
// A line longer than the call's bounds.line fails the reading. Snapshots wait
// for room on `out`, but no longer than `ctx` lives; `out` is never closed
// here.

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "httpclient/client.h"
#include "providers/common/event_stream.h"
#include "providers/common/exchange.h"

namespace vantor::providers::openai {

// The failure of a stream that ended before any answer.
inline constexpr std::string_view kNoAnswer = "stream ended before any answer";

// The chunk `Decode` makes of an event's data.
template <class Decode>
using DecodedChunk = typename std::invoke_result_t<const Decode&, std::string_view>::value_type;

// How the chunks of a stream fold into the answer gathered so far.
template <class State, class Chunk, class Snapshot>
concept StreamFold = requires(State& state, const State& folded, const Chunk& chunk) {
  state.update(chunk);
  { folded.snapshot() } -> std::convertible_to<Snapshot>;
  { folded.finished() } -> std::convertible_to<bool>;
  { folded.gathered() } -> std::convertible_to<bool>;
  { folded.answered() } -> std::convertible_to<bool>;
};

// Sends `call`, then reads the streamed answer as cumulative snapshots on
// `out`. Fails when the call is refused or the body cannot be read.
template <class Snapshot, class Decode, StreamFold<DecodedChunk<Decode>, Snapshot> State>
base::Result<void> ReadChatStream(const httpclient::Client& http, const base::ContextPtr& ctx,
                                  common::Call call, const Decode& decode, State state,
                                  const base::SinkPtr<Snapshot>& out) {
  const size_t maxLine = call.bounds.line;
  auto answer = common::Open(http, ctx, std::move(call));
  if (!answer) return std::unexpected(answer.error());

  // Waits for room, but not past the end of the context: a consumer that
  // stopped taking snapshots must not hold the reader forever.
  const auto deliver = [&](Snapshot snapshot) -> base::Result<void> {
    if (out->Send(std::move(snapshot), ctx)) return base::Ok();
    if (auto err = ctx->Err()) return std::unexpected(*err);
    return std::unexpected(base::Error("failed to deliver response: channel closed"));
  };

  common::EventReader events(ctx, **answer, "failed to read response", maxLine);
  for (;;) {
    auto data = events.Next();
    if (!data) return std::unexpected(data.error());
    if (!*data) break;
    auto chunk = decode(**data);
    if (!chunk) {
      base::LogDebugf("Failed to decode SSE chunk: {}, data: {}", chunk.error(), **data);
      continue;
    }
    if (chunk->Choices.empty()) continue;
    state.update(*chunk);
    if (auto r = deliver(state.snapshot()); !r) return r;
    if (state.finished()) return base::Ok();
  }
  if (state.gathered()) return deliver(state.snapshot());
  if (!events.Done() && !state.answered())
    return std::unexpected(base::Error(std::string(kNoAnswer)));
  return base::Ok();
}

}  // namespace vantor::providers::openai
