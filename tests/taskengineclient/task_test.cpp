/*
 * Checks the conversions a task goes through: from the protobuf message to a Task, from a Task to
 * JSON text or a JSON object, and from JSON back to a Task, plus the decoding of a registration
 * reply. Small builders fill the plain fields, so a test sets just what it is about. Written JSON
 * is compared as exact text, which makes member order, escaping and number form part of what is
 * held fixed. The tests share no state and can run in any order.
 */
#include "taskengineclient/task.h"

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "taskengine/task_engine.pb.h"

namespace vantor::taskengineclient {
namespace {

using base::JSON;

// Bad text is recorded as a failure but does not end the test, since the fatal ASSERT forms need a
// void function. The caller then goes on with JSON null, which TaskFromJSON accepts as an empty
// task, so look for this failure first.
JSON parsed(const char* text) {
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(JSON());
}

// The request data goes in as raw text, unparsed, so a test can pass malformed JSON or none.
taskengine::Task wireTask(const std::string& requestData) {
  taskengine::Task w;
  w.set_id("task-1");
  w.set_request_id("req-1");
  w.set_status("pending");
  w.set_priority(3);
  w.set_model("llama3:8b");
  w.set_request_data(requestData);
  w.set_task_type("chat_completion");
  return w;
}

struct RequestDataCase {
  const char* name;
  std::string wire;
  std::optional<std::string> want;  // JSON text of RequestData, nullopt = absent
};

// Just a JSON object is kept as request data. Other input, even unparsable text, still yields a
// task, with RequestData absent; "{}" is kept as an empty object and so differs from empty text.
TEST(ConvertTaskTest, RequestData) {
  const RequestDataCase cases[] = {
      {"empty text", "", std::nullopt},
      {"empty object", "{}", "{}"},
      {"invalid JSON", "{not json", std::nullopt},
      {"array", "[1,2]", std::nullopt},
      {"number", "42", std::nullopt},
      {"string", "\"hi\"", std::nullopt},
      {"null", "null", std::nullopt},
      {"object", R"({"messages":[{"role":"user","content":"hi"}],"stream":true})",
       R"({"messages":[{"content":"hi","role":"user"}],"stream":true})"},
  };
  for (const auto& c : cases) {
    auto task = convertTask(wireTask(c.wire));
    ASSERT_NE(task, nullptr) << c.name;
    if (!c.want) {
      EXPECT_FALSE(task->RequestData.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(task->RequestData.has_value()) << c.name;
    // Members come out sorted: the message given as role, content is expected as content, role.
    // The fallback "<error>" equals no expected text, so a failed marshal fails the case too.
    EXPECT_EQ(base::MarshalJSON(*task->RequestData).value_or("<error>"), *c.want) << c.name;
  }
}

TEST(ConvertTaskTest, NumbersBecomeDoubles) {
  // One number sits directly in the object and one in an array inside a nested object, so the
  // conversion has to reach every depth.
  auto task = convertTask(wireTask(R"({"max_tokens":100,"options":{"top_k":[40]}})"));
  ASSERT_TRUE(task->RequestData.has_value());
  const JSON& max = (*task->RequestData)["max_tokens"];
  EXPECT_TRUE(max.is_number_float());
  EXPECT_EQ(max.get<double>(), 100.0);
  EXPECT_TRUE((*task->RequestData)["options"]["top_k"][0].is_number_float());
}

TEST(ConvertTaskTest, CopiesScalarFieldsOnly) {
  taskengine::Task w = wireTask("{}");
  w.set_priority(-5);
  w.set_result_data("{\"x\":1}");
  w.set_error_message("boom");
  w.set_created_at(10);
  w.set_started_at(11);
  w.set_completed_at(12);
  w.set_client_id("c");
  auto task = convertTask(w);
  EXPECT_EQ(task->ID, "task-1");
  EXPECT_EQ(task->RequestID, "req-1");
  EXPECT_EQ(task->Status, "pending");
  EXPECT_EQ(task->Priority, -5);
  EXPECT_EQ(task->Model, "llama3:8b");
  EXPECT_EQ(task->TaskType, "chat_completion");
  // Nothing was set for these on the message, so they stay empty, and the JSON below has no e2ee
  // member.
  EXPECT_EQ(task->E2EEMode, "");
  EXPECT_EQ(task->RequestCiphertext, "");
  EXPECT_FALSE(task->E2EEMeta.has_value());
  // Nothing of the result, error, times or client reaches the JSON form.
  EXPECT_EQ(MarshalTask(*task).value_or("<error>"),
            R"({"id":"task-1","request_id":"req-1","status":"pending","priority":-5,)"
            R"("model":"llama3:8b","request_data":{},"task_type":"chat_completion"})");
}

// Priority widens from 32 to 64 bits with its sign: INT32_MIN must stay -2147483648, where a step
// through an unsigned type would give 2147483648.
TEST(ConvertTaskTest, ExtremePriorities) {
  for (int32_t p : {INT32_MIN, -1, 0, INT32_MAX}) {
    taskengine::Task w = wireTask("");
    w.set_priority(p);
    EXPECT_EQ(convertTask(w)->Priority, static_cast<int64_t>(p));
  }
}

// Leaves the request data and the encryption fields unset. The expected text in OptionalMembers
// spells these values out again, so change both together.
Task sampleTask() {
  Task t;
  t.ID = "t1";
  t.RequestID = "r1";
  t.Status = "processing";
  t.Priority = 7;
  t.Model = "m";
  t.TaskType = "completion";
  return t;
}

struct JSONFormCase {
  const char* name;
  std::optional<JSON> requestData;
  std::string e2eeMode;
  std::optional<JSON> e2eeMeta;
  std::string want;
};

// An absent request_data is still written, as null, while an empty e2ee_mode and an absent or
// empty e2ee_meta are left out.
TEST(TaskJSONFormTest, OptionalMembers) {
  const std::string head =
      R"({"id":"t1","request_id":"r1","status":"processing","priority":7,"model":"m",)";
  const JSONFormCase cases[] = {
      {"nothing optional", std::nullopt, "", std::nullopt,
       head + R"("request_data":null,"task_type":"completion"})"},
      {"empty meta left out", parsed(R"({"a":"<b>"})"), "", JSON::object(),
       head + R"("request_data":{"a":"\u003cb\u003e"},"task_type":"completion"})"},
      {"encrypted task", JSON::object(), "v1", parsed(R"({"key_id":"k"})"),
       head +
           R"("request_data":{},"task_type":"completion","e2ee_mode":"v1","e2ee_meta":{"key_id":"k"}})"},
  };
  for (const auto& c : cases) {
    Task t = sampleTask();
    t.RequestData = c.requestData;
    t.E2EEMode = c.e2eeMode;
    t.E2EEMeta = c.e2eeMeta;
    // Set in every case, though no expected text holds it, so a leak into either JSON form shows
    // up.
    t.RequestCiphertext = "secret-bytes";
    auto text = MarshalTask(t);
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;

    // The member set of TaskToJSON is the same, in sorted order.
    const JSON obj = TaskToJSON(t);
    EXPECT_EQ(obj.contains("e2ee_mode"), !c.e2eeMode.empty()) << c.name;
    EXPECT_EQ(obj.contains("e2ee_meta"), c.e2eeMeta && !c.e2eeMeta->empty()) << c.name;
    // Priority stays an integer here, unlike the numbers inside request data. As obj is const, the
    // key must exist before it is indexed.
    EXPECT_TRUE(obj["priority"].is_number_integer()) << c.name;
    EXPECT_EQ(base::MarshalJSON(obj).value_or("").find("secret"), std::string::npos) << c.name;
    // Seven members are fixed; the encrypted case adds both optional ones and has nine.
    EXPECT_EQ(obj.size(),
              7u + (obj.contains("e2ee_mode") ? 1 : 0) + (obj.contains("e2ee_meta") ? 1 : 0))
        << c.name;
  }
}

// JSON has no way to write infinity, so the whole marshal has to fail rather than give text with
// the value altered.
TEST(TaskJSONFormTest, MarshalFailsOnNonFiniteRequestData) {
  Task t = sampleTask();
  t.RequestData = JSON::object({{"temperature", std::numeric_limits<double>::infinity()}});
  EXPECT_FALSE(MarshalTask(t).has_value());
}

// Members without a place in the task, such as "extra", are skipped without an error.
TEST(TaskFromJSONTest, ReadsTheJSONForm) {
  auto task = TaskFromJSON(parsed(
      R"({"id":"t9","request_id":"r9","status":"pending","priority":-5,"model":"qwen",
          "request_data":{"max_tokens":100,"messages":[]},"task_type":"embedding",
          "e2ee_mode":"v1","e2ee_meta":{"n":1},"request_ciphertext":"AAAA","extra":true})"));
  ASSERT_TRUE(task.has_value()) << task.error().Message();
  EXPECT_EQ(task->ID, "t9");
  EXPECT_EQ(task->RequestID, "r9");
  EXPECT_EQ(task->Status, "pending");
  EXPECT_EQ(task->Priority, -5);
  EXPECT_EQ(task->Model, "qwen");
  EXPECT_EQ(task->TaskType, "embedding");
  EXPECT_EQ(task->E2EEMode, "v1");
  EXPECT_EQ(task->RequestCiphertext, "");  // never read from JSON
  ASSERT_TRUE(task->RequestData.has_value());
  EXPECT_TRUE((*task->RequestData)["max_tokens"].is_number_float());
  ASSERT_TRUE(task->E2EEMeta.has_value());
  EXPECT_EQ((*task->E2EEMeta)["n"].get<double>(), 1.0);
}

// This value never passes through ParseJSON, so 4 and 2 start as integers. TaskFromJSON has to
// accept the first as a priority and turn the nested second into a double itself.
TEST(TaskFromJSONTest, IntegersBuiltInCodeBecomeDoubles) {
  JSON v = JSON::object({{"id", "t"}, {"priority", 4}, {"request_data", {{"n", 2}}}});
  auto task = TaskFromJSON(v);
  ASSERT_TRUE(task.has_value()) << task.error().Message();
  EXPECT_EQ(task->Priority, 4);
  EXPECT_TRUE((*task->RequestData)["n"].is_number_float());
}

TEST(TaskFromJSONTest, RoundTripThroughJSONForm) {
  Task t = sampleTask();
  t.RequestData = parsed(R"({"prompt":"hi","max_tokens":5})");
  t.E2EEMode = "v1";
  t.E2EEMeta = parsed(R"({"k":"v"})");
  auto back = TaskFromJSON(parsed(MarshalTask(t).value_or("null").c_str()));
  ASSERT_TRUE(back.has_value());
  // The two fallbacks differ on purpose: if both marshals failed, equal ones would let the test
  // pass.
  EXPECT_EQ(MarshalTask(*back).value_or("a"), MarshalTask(t).value_or("b"));
}

struct DecodeCase {
  const char* name;
  const char* json;
  bool ok;
};

// Null counts as absent, for the record and for its members, but a wrong type is refused. Priority
// must be whole and fit int64: 12 passes, 1.5 does not, and 1e19 exceeds the limit of about
// 9.22e18. Request data given as text is refused even when that text is an object, unlike in the
// protobuf message.
TEST(TaskFromJSONTest, AcceptsAndRejects) {
  const DecodeCase cases[] = {
      {"null record", "null", true},
      {"empty object", "{}", true},
      {"null members leave fields empty", R"({"id":null,"request_data":null,"priority":null})",
       true},
      {"integral priority", R"({"priority":12})", true},
      {"case-insensitive key", R"({"ID":"x","Request_Data":{}})", true},
      {"array record", "[]", false},
      {"string record", "\"t\"", false},
      {"fractional priority", R"({"priority":1.5})", false},
      {"priority beyond int64", R"({"priority":1e19})", false},
      {"priority as text", R"({"priority":"1"})", false},
      {"id as number", R"({"id":5})", false},
      {"request_data as text", R"({"request_data":"{}"})", false},
      {"request_data as array", R"({"request_data":[]})", false},
      {"e2ee_meta as text", R"({"e2ee_meta":"x"})", false},
  };
  for (const auto& c : cases) {
    auto task = TaskFromJSON(parsed(c.json));
    EXPECT_EQ(task.has_value(), c.ok) << c.name;
  }
  // The table checks acceptance alone; these look at what was stored and that the error names the
  // offending member.
  auto nulls = TaskFromJSON(parsed(R"({"id":null,"request_data":null})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->RequestData.has_value());
  auto folded = TaskFromJSON(parsed(R"({"ID":"x"})"));
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->ID, "x");
  auto wrong = TaskFromJSON(parsed(R"({"priority":"1"})"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().Message().find("priority"), std::string::npos);
}

// A member of the wrong type or a record that is an array fails the whole decode, as it does for
// tasks.
TEST(RegisterResponseFromJSONTest, ReadsAndRejects) {
  auto resp = RegisterResponseFromJSON(
      parsed(R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"node-a","status":"active"})"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->ID, "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(resp->Name, "node-a");
  EXPECT_EQ(resp->Status, "active");
  EXPECT_FALSE(RegisterResponseFromJSON(parsed(R"({"id":1})")).has_value());
  EXPECT_FALSE(RegisterResponseFromJSON(parsed("[]")).has_value());
}

}  // namespace
}  // namespace vantor::taskengineclient
