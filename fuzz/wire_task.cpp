// A task as it arrives from the engine: the wire message, then its record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "taskengine/task_engine.pb.h"
#include "taskengineclient/task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tec = vantor::taskengineclient;
  // The whole message as bytes on the wire, and the bytes as request data.
  taskengine::Task whole;
  taskengine::Task carried;
  carried.set_id("00000000-0000-0000-0000-000000000001");
  carried.set_model("m");
  carried.set_task_type("chat_completion");
  carried.set_request_data(std::string(reinterpret_cast<const char*>(data), size));
  for (taskengine::Task* wire : {&whole, &carried}) {
    if (wire == &whole && !whole.ParseFromArray(data, static_cast<int>(size))) continue;
    (void)tec::invalidUTF8Field(*wire);
    auto task = tec::convertTask(*wire);
    if (!task) continue;
    if (task->RequestData && !task->RequestData->is_object()) std::abort();
    for (const std::string* text : {&task->ID, &task->Model, &task->TaskType, &task->Status}) {
      if (!vantor::base::IsValidUTF8(*text)) std::abort();
    }
    auto json = tec::MarshalTask(*task);
    if (json) {
      auto back = vantor::base::ParseJSON(*json);
      if (!back) std::abort();
      (void)tec::TaskFromJSON(*back);
    }
  }
  return 0;
}
