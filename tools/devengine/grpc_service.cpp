/*
 * Carries the TaskEngine calls to the broker after checking the bearer token in the call's
 * metadata. Worker streams go to ServeStream with two callbacks that pass messages and the loss of
 * a stream on to the broker; GetTask answers at once from the task's current view. No task state
 * is kept here, just a counter that numbers the streams.
 */
#include "devengine/grpc_service.h"

namespace vantor::devengine {

namespace {
const grpc::Status kUnauthenticated(grpc::StatusCode::UNAUTHENTICATED,
                                    "missing or invalid bearer token");
}  // namespace

bool TaskEngineService::authorized(const grpc::CallbackServerContext& context) const {
  const auto& md = context.client_metadata();
  auto it = md.find("authorization");
  // The metadata value is not null-terminated, so the view is built from pointer and length; a
  // missing header counts as an empty value.
  const std::string_view value =
      it == md.end() ? std::string_view() : std::string_view(it->second.data(), it->second.size());
  return BearerMatches(broker_.settings().authToken, value);
}

grpc::ServerBidiReactor<::taskengine::ClientMessage, ::taskengine::ServerMessage>*
TaskEngineService::ClientStream(grpc::CallbackServerContext* context) {
  // The callback API needs a reactor even for a refused call, so the refusal is passed into
  // ServeStream.
  std::optional<grpc::Status> reject;
  if (!authorized(*context)) reject = kUnauthenticated;
  StreamCallbacks callbacks{
      .onMessage =
          [this](const std::shared_ptr<StreamConnection>& conn,
                 const ::taskengine::ClientMessage& msg) { broker_.OnStreamMessage(conn, msg); },
      .onGone =
          [this](const std::shared_ptr<StreamConnection>& conn) { broker_.OnStreamGone(conn); },
  };
  // Numbers start at 1, and the atomic increment keeps them distinct when streams open
  // concurrently.
  return ServeStream(context, ++streams_, reject, std::move(callbacks)).reactor;
}

grpc::ServerUnaryReactor* TaskEngineService::GetTask(grpc::CallbackServerContext* context,
                                                     const ::taskengine::GetTaskRequest* request,
                                                     ::taskengine::Task* response) {
  auto* reactor = context->DefaultReactor();
  if (!authorized(*context)) {
    reactor->Finish(kUnauthenticated);
    return reactor;
  }
  auto task = broker_.Find(request->task_id());
  if (!task) {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "task not found"));
    return reactor;
  }
  *response = Broker::View(*task);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace vantor::devengine
