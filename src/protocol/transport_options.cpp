#include "protocol/transport_options.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace vantor::protocol {

grpc::ChannelArguments InferenceClientOption() {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(kMaxMessageSize);
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  return args;
}

std::shared_ptr<grpc::Channel> Dial(const std::string& addr) {
  return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(),
                                   InferenceClientOption());
}

}  // namespace vantor::protocol
