#pragma once

#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/duration.h"
#include "protocol/engine_security.h"

namespace vantor::protocol {

// Largest message the node sends or accepts on an engine connection: the
// largest signed 32-bit value.
inline constexpr int kMaxMessageSize = 2147483647;

// The connection option every engine connection uses: maximum send and
// receive message sizes of kMaxMessageSize bytes.
grpc::ChannelArguments InferenceClientOption();

// Keepalive of every engine connection, so that a path that silently drops
// every byte is noticed and the stream repaired: after kKeepaliveTime without
// activity the connection is pinged, and it is given up when no answer comes
// within kKeepaliveTimeout. Servers refuse pings much more frequent than
// this, so the interval is short only when the operator says so.
inline constexpr base::Duration kKeepaliveTime = std::chrono::minutes(5);
inline constexpr base::Duration kKeepaliveTimeout = std::chrono::seconds(20);

// The keepalive interval of connections dialled from now on; zero or less
// restores kKeepaliveTime. Set once at start-up (TASK_ENGINE_KEEPALIVE).
void SetKeepaliveTime(base::Duration interval);

// The keepalive settings for `interval`: a ping after `interval` without
// activity, kKeepaliveTimeout for its answer, and pings that go on while the
// stream carries no data. No pings without an open call: the node always
// holds its stream open, and a server may punish pings on an idle connection.
grpc::ChannelArguments KeepaliveOption(base::Duration interval);

// Creates a channel to `addr` ("host:port") with InferenceClientOption and
// the keepalive settings applied, secured as `security` says (by default the
// engine security set at start-up). Does not wait for the channel to be ready:
// an unreachable engine, or one whose certificate is refused, shows up on the
// first call.
std::shared_ptr<grpc::Channel> Dial(const std::string& addr);
std::shared_ptr<grpc::Channel> Dial(const std::string& addr, const EngineSecurity& security);

}  // namespace vantor::protocol
