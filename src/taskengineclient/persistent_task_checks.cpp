// Pushed tasks that cannot be run because a text field the node needs is not
// valid UTF-8.
#include <optional>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "taskengine/task_engine.pb.h"
#include "taskengineclient/persistent_client.h"
#include "taskengineclient/task.h"

namespace vantor::taskengineclient {

// A task whose model or task_type is not valid UTF-8 is answered with an
// error result that names the field, on a thread of its own so that the
// receive loop goes on reading (a send may wait for a reconnection). One whose
// id is not valid UTF-8 cannot be answered: the answer names the task by its
// id in a text field, which the engine could not read with those bytes in it,
// so it is dropped with a log line.
bool PersistentGRPCClient::refuseInvalidTask(const ::taskengine::Task& wire) {
  const std::optional<std::string_view> field = invalidUTF8Field(wire);
  if (!field) return false;
  if (*field == "id") {
    base::LogWarnf("Dropping task with an id that is not valid UTF-8 ({}): it cannot be answered",
                   base::Quote(wire.id()));
    return true;
  }
  std::string reason = fmt::format("invalid task: {} is not valid UTF-8", *field);
  base::LogWarnf("Task {} refused: {}", wire.id(), reason);
  answerRefusedTask(wire.id(), std::move(reason));
  return true;
}

void PersistentGRPCClient::answerRefusedTask(std::string taskID, std::string reason) {
  auto self = shared_from_this();
  spawn(
      [self, taskID = std::move(taskID), reason = std::move(reason)] {
        if (auto sent = self->SubmitResult(taskID, std::nullopt, reason, 0); !sent) {
          base::LogWarnf("Failed to answer refused task {}: {}", taskID, sent.error());
        }
      },
      /*joinOnClose=*/true);
}

}  // namespace vantor::taskengineclient
