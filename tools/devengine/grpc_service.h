#pragma once

#include <atomic>

#include <grpcpp/grpcpp.h>

#include "devengine/broker.h"
#include "protocol/task_engine.h"

namespace vantor::devengine {

// The TaskEngine service: the workers' ClientStream and the unary GetTask.
// Every call must carry "authorization: Bearer <token>" when a token is set;
// the other calls of the service are not offered (UNIMPLEMENTED).
class TaskEngineService : public ::taskengine::TaskEngine::CallbackService {
 public:
  explicit TaskEngineService(Broker& broker) : broker_(broker) {}

  grpc::ServerBidiReactor<::taskengine::ClientMessage, ::taskengine::ServerMessage>* ClientStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerUnaryReactor* GetTask(grpc::CallbackServerContext* context,
                                    const ::taskengine::GetTaskRequest* request,
                                    ::taskengine::Task* response) override;

 private:
  bool authorized(const grpc::CallbackServerContext& context) const;

  Broker& broker_;
  std::atomic<int> streams_{0};
};

}  // namespace vantor::devengine
