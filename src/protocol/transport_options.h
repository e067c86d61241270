#pragma once

#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

namespace vantor::protocol {

// Largest message the node sends or accepts on an engine connection: the
// largest signed 32-bit value.
inline constexpr int kMaxMessageSize = 2147483647;

// The connection option every engine connection uses: maximum send and
// receive message sizes of kMaxMessageSize bytes.
grpc::ChannelArguments InferenceClientOption();

// Creates a plaintext (no TLS) channel to `addr` ("host:port") with
// InferenceClientOption applied. Does not wait for the channel to be ready: an
// unreachable engine shows up on the first call.
std::shared_ptr<grpc::Channel> Dial(const std::string& addr);

}  // namespace vantor::protocol
