#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace taskengine {
class Task;
}  // namespace taskengine

namespace vantor::taskengineclient {

// Task status words. The node sends pending, processing and failed; it reads
// completed, failed and declined in the engine's view of a task as the end of
// that task.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusDeclined = "declined";

// The end-to-end-encrypted mode of a task delivered in the engine's encrypted
// task slot.
inline constexpr std::string_view kE2EEModeV1 = "v1";

// One task as the node sees it. Every number inside RequestData and E2EEMeta
// is a double; an absent RequestData behaves as an empty object.
struct Task {
  std::string ID;
  std::string RequestID;
  std::string Status;
  std::int64_t Priority = 0;
  std::string Model;
  // Always an object when present. The handler running the task owns its
  // copy of the task and may move parts out of it that it reads no further
  // (the chat handler takes the conversation), so that a request of many
  // megabytes is not held twice.
  std::optional<base::JSON> RequestData;
  std::string TaskType;
  std::string E2EEMode;
  std::string RequestCiphertext;       // raw bytes; never part of the JSON form
  std::optional<base::JSON> E2EEMeta;  // always an object when present
};

// The engine's answer to a registration.
struct RegisterResponse {
  std::string ID;
  std::string Name;
  std::string Status;
};

// The details of the last registration, kept for registering again after a
// reconnection.
struct RegistrationData {
  std::string Name;
  std::string Address;
  base::JSON Capabilities = base::JSON::object();
  std::vector<std::string> Tags;
};

// One encrypted piece of a result.
struct E2EEResultChunk {
  std::uint64_t Seq = 0;
  std::string Nonce;       // raw bytes
  std::string Ciphertext;  // raw bytes
  bool Final = false;
};

// Builds a task record from a wire task. request_data that is empty, not valid
// JSON, not an object, or "null" leaves RequestData absent; nothing is
// reported. The record's texts are valid UTF-8: bytes of the wire's text
// fields that are not UTF-8 are read as U+FFFD. Result, error, time and
// client fields of the wire task are not carried over; E2EEMode stays empty
// (the receive loop marks encrypted tasks).
std::shared_ptr<Task> convertTask(const ::taskengine::Task& wire);

// The first of the wire task's id, model and task_type (by that name) whose
// bytes are not valid UTF-8, or nothing. Such a task cannot be run; convertTask
// would read those bytes as U+FFFD.
std::optional<std::string_view> invalidUTF8Field(const ::taskengine::Task& wire);

// The JSON form of a task: "id", "request_id", "status", "priority" (an
// integer), "model", "request_data" (null when absent), "task_type",
// "e2ee_mode" (left out when empty) and "e2ee_meta" (left out when absent or
// empty). RequestCiphertext is never written.
base::JSON TaskToJSON(const Task& task);

// The JSON text of a task with its members in field order (id, request_id,
// status, priority, model, request_data, task_type, e2ee_mode, e2ee_meta),
// the same members as TaskToJSON. Fails only for a non-finite number inside
// the request data or metadata.
base::Result<std::string> MarshalTask(const Task& task);

// Reads a task from its JSON form. Members are matched by exact key, else by
// a key equal apart from ASCII case; unknown members are ignored and null
// leaves a field empty. A member of the wrong kind (a string where text is
// expected, an integral number for "priority", an object for "request_data"
// and "e2ee_meta") is an error, as is a value other than an object or null.
// Numbers inside the objects become doubles.
base::Result<Task> TaskFromJSON(const base::JSON& value);

// Reads a registration answer ("id", "name", "status") with the same rules.
base::Result<RegisterResponse> RegisterResponseFromJSON(const base::JSON& value);

}  // namespace vantor::taskengineclient
