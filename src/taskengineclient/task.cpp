/*
 * Converts tasks between the engine's protobuf message, the node's record and JSON. Wire tasks
 * pass through convertTask, which repairs bad text and silently leaves out unusable request data,
 * whereas the JSON readers stop with an error on a member of the wrong kind. Those readers check
 * the outer value first, then fill a fresh record through small helpers that leave their target
 * untouched when a member is missing or null.
 */
#include "taskengineclient/task.h"

#include <cmath>
#include <utility>

#include "base/strings.h"
#include "taskengine/task_engine.pb.h"

namespace vantor::taskengineclient {
namespace {

using base::JSON;

// The member for `key`: the exact key if present, else the first key equal to
// it apart from ASCII case. Null counts as missing.
const JSON* member(const JSON& obj, std::string_view key) {
  // An exact key holding null still ends the search: {"id": null, "ID": "x"} gives nothing,
  // because the case-insensitive scan runs only when the exact key is absent.
  const JSON* found = nullptr;
  if (auto it = obj.find(key); it != obj.end()) {
    found = &*it;
  } else {
    for (const auto& [k, v] : obj.items()) {
      if (base::EqualFoldASCII(k, key)) {
        found = &v;
        break;
      }
    }
  }
  return (found != nullptr && !found->is_null()) ? found : nullptr;
}

base::Result<void> readString(const JSON& obj, std::string_view key, std::string& out) {
  const JSON* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return std::unexpected(base::UnmarshalFieldError(*v, key, "string"));
  out = v->get<std::string>();
  return base::Ok();
}

base::Result<void> readInt64(const JSON& obj, std::string_view key, std::int64_t& out) {
  const JSON* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (v->is_number_integer()) {  // signed or unsigned
    // Checked before the signed read below, which would turn an unsigned 2^63 into a negative
    // number.
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(base::UnmarshalFieldError(*v, key, "int64"));
    }
    out = v->get<std::int64_t>();
    return base::Ok();
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Every number read by ParseJSON is a double; accept the integral ones
    // that fit (2^63 itself does not).
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      // The cast is defined only inside the range just tested. 3.0 becomes 3, while 3.5, NaN and
      // the infinities fall through to the error.
      out = static_cast<std::int64_t>(d);
      return base::Ok();
    }
  }
  return std::unexpected(base::UnmarshalFieldError(*v, key, "int64"));
}

base::Result<void> readObject(const JSON& obj, std::string_view key, std::optional<JSON>& out) {
  const JSON* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_object()) return std::unexpected(base::UnmarshalFieldError(*v, key, "object"));
  JSON copy = base::CopyJSON(*v);
  // Integers become doubles here, so code reading the stored object meets a single number type.
  base::NumbersToDoubles(copy);
  out = std::move(copy);
  return base::Ok();
}

// Null passes as well, so callers must handle it before they look up members.
base::Result<void> checkRecord(const JSON& value, std::string_view record) {
  if (value.is_object() || value.is_null()) return base::Ok();
  return std::unexpected(base::UnmarshalRecordError(value, record));
}

}  // namespace

std::shared_ptr<Task> convertTask(const ::taskengine::Task& wire) {
  auto task = std::make_shared<Task>();
  task->ID = base::ValidUTF8(wire.id());
  task->RequestID = base::ValidUTF8(wire.request_id());
  task->Status = base::ValidUTF8(wire.status());
  task->Priority = wire.priority();
  task->Model = base::ValidUTF8(wire.model());
  task->TaskType = base::ValidUTF8(wire.task_type());
  if (!wire.request_data().empty()) {
    auto parsed = base::ParseJSON(wire.request_data());
    if (parsed && parsed->is_object()) task->RequestData = std::move(*parsed);
  }
  return task;
}

// Must look at the wire message, since the converted record has already had its bad bytes
// replaced. The id comes first because refuseInvalidTask drops a task with a bad id but answers
// one with a bad model.
std::optional<std::string_view> invalidUTF8Field(const ::taskengine::Task& wire) {
  if (!base::IsValidUTF8(wire.id())) return "id";
  if (!base::IsValidUTF8(wire.model())) return "model";
  if (!base::IsValidUTF8(wire.task_type())) return "task_type";
  return std::nullopt;
}

JSON TaskToJSON(const Task& task) {
  JSON out = JSON::object();
  out["id"] = task.ID;
  out["request_id"] = task.RequestID;
  out["status"] = task.Status;
  out["priority"] = task.Priority;
  out["model"] = task.Model;
  // Written even when absent; TaskFromJSON reads the null back as absent.
  out["request_data"] = task.RequestData ? base::CopyJSON(*task.RequestData) : JSON(nullptr);
  out["task_type"] = task.TaskType;
  if (!task.E2EEMode.empty()) out["e2ee_mode"] = task.E2EEMode;
  if (task.E2EEMeta && !task.E2EEMeta->empty()) out["e2ee_meta"] = base::CopyJSON(*task.E2EEMeta);
  return out;
}

base::Result<std::string> MarshalTask(const Task& task) {
  const JSON members = TaskToJSON(task);
  // This list decides both order and content: a member added to TaskToJSON but not here would
  // silently be missing from the text.
  static constexpr std::string_view kOrder[] = {"id",        "request_id", "status",
                                                "priority",  "model",      "request_data",
                                                "task_type", "e2ee_mode",  "e2ee_meta"};
  std::string out = "{";
  for (std::string_view key : kOrder) {
    auto it = members.find(key);
    if (it == members.end()) continue;
    // The text starts as a lone brace, so a length above 1 means a member has already been
    // written.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    auto text = base::MarshalJSON(*it);
    if (!text) return std::unexpected(text.error());
    out += *text;
  }
  out += '}';
  return out;
}

base::Result<Task> TaskFromJSON(const JSON& value) {
  if (auto r = checkRecord(value, "Task"); !r) return std::unexpected(r.error());
  Task task;
  if (value.is_null()) return task;
  // Every reader runs before the first result is looked at, so the error returned follows this
  // list and not the input: with both "status" and "model" wrong, "status" is reported. The partly
  // filled task is then discarded.
  for (auto r :
       {readString(value, "id", task.ID), readString(value, "request_id", task.RequestID),
        readString(value, "status", task.Status), readInt64(value, "priority", task.Priority),
        readString(value, "model", task.Model), readObject(value, "request_data", task.RequestData),
        readString(value, "task_type", task.TaskType),
        readString(value, "e2ee_mode", task.E2EEMode),
        readObject(value, "e2ee_meta", task.E2EEMeta)}) {
    if (!r) return std::unexpected(r.error());
  }
  return task;
}

base::Result<RegisterResponse> RegisterResponseFromJSON(const JSON& value) {
  if (auto r = checkRecord(value, "RegisterResponse"); !r) return std::unexpected(r.error());
  RegisterResponse resp;
  if (value.is_null()) return resp;
  // An empty object succeeds with three empty strings, while {"name": 5} fails, so callers needing
  // an ID must check for it themselves.
  for (auto r : {readString(value, "id", resp.ID), readString(value, "name", resp.Name),
                 readString(value, "status", resp.Status)}) {
    if (!r) return std::unexpected(r.error());
  }
  return resp;
}

}  // namespace vantor::taskengineclient
