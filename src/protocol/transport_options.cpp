/*
 * Gathers the settings of an engine connection (message sizes, keepalive, security, socket tuning)
 * into one argument set and creates the gRPC channel from it. The keepalive interval is the only
 * shared state: it is read at each dial, so it has to be set before the first connection that
 * needs it. The one-argument Dial takes the current security and hands over to the other.
 */
#include "protocol/transport_options.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "protocol/socket_tuning.h"

namespace vantor::protocol {

namespace {

// Atomic, so that one thread can dial while another sets the interval.
std::atomic<int64_t> g_keepaliveMillis{
    std::chrono::duration_cast<std::chrono::milliseconds>(kKeepaliveTime).count()};

// gRPC takes these settings as whole milliseconds in an int: five minutes becomes 300000.
int Millis(base::Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

grpc::ChannelArguments InferenceClientOption() {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(kMaxMessageSize);
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  return args;
}

void SetKeepaliveTime(base::Duration interval) {
  if (interval <= base::Duration(0)) interval = kKeepaliveTime;
  g_keepaliveMillis.store(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
}

grpc::ChannelArguments KeepaliveOption(base::Duration interval) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(interval));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(kKeepaliveTimeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Zero lifts gRPC's cap on pings sent without data between them; it does not forbid them.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  return args;
}

std::shared_ptr<grpc::Channel> Dial(const std::string& addr) {
  return Dial(addr, CurrentEngineSecurity());
}

std::shared_ptr<grpc::Channel> Dial(const std::string& addr, const EngineSecurity& security) {
  grpc::ChannelArguments args = InferenceClientOption();
  const base::Duration interval = std::chrono::milliseconds(g_keepaliveMillis.load());
  const grpc::ChannelArguments keepaliveArgs = KeepaliveOption(interval);
  // The C struct only points into keepaliveArgs, which is therefore a named local that outlives
  // the loop.
  const grpc_channel_args keepalive = keepaliveArgs.c_channel_args();
  for (size_t i = 0; i < keepalive.num_args; ++i) {
    // Only the integer settings: the list also holds gRPC's own defaults
    // (the user agent, a text).
    if (keepalive.args[i].type != GRPC_ARG_INTEGER) continue;
    args.SetInt(keepalive.args[i].key, keepalive.args[i].value.integer);
  }
  AddSecurityArguments(security, args);
  AddSocketTuning(args);
  return grpc::CreateCustomChannel(addr, ChannelCredentialsFor(security), args);
}

}  // namespace vantor::protocol
