// Encoding and decoding of the task engine's wire messages, checked down to
// the bytes where field presence matters.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "taskengine/task_engine.pb.h"

namespace {

// Uses EXPECT_TRUE because the ASSERT macros return from the function without a value and do not
// compile in one that returns a string.
std::string bytesOf(const google::protobuf::MessageLite& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// The raw bytes written as hex pairs, for readable failure messages.
std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned keeps values from 0x80 up positive; a negative one would index
  // before the start of kHex.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

TEST(WireTest, HeartbeatResponseOverridePresence) {
  taskengine::HeartbeatResponse without;
  without.set_success(true);
  // A tag byte is the field number times 8 plus the wire type, so 08 is field 1 as a varint and 01
  // is true.
  EXPECT_EQ(hex(bytesOf(without)), "08 01");

  taskengine::HeartbeatResponse zero;
  zero.set_success(true);
  zero.set_parallel_workers_override(0);
  EXPECT_EQ(hex(bytesOf(zero)), "08 01 10 00");  // field 2 written although 0

  taskengine::HeartbeatResponse decoded;
  ASSERT_TRUE(decoded.ParseFromString(std::string("\x08\x01", 2)));
  EXPECT_FALSE(decoded.has_parallel_workers_override());

  // The explicit length 4 is needed because the last byte is zero, and a plain C string would end
  // before it. Parsing clears decoded first, so nothing remains from the message above.
  ASSERT_TRUE(decoded.ParseFromString(std::string("\x08\x01\x10\x00", 4)));
  EXPECT_TRUE(decoded.has_parallel_workers_override());
  EXPECT_EQ(decoded.parallel_workers_override(), 0);

  // The same inside a stream message, as the receive loop sees it.
  taskengine::ServerMessage msg;
  *msg.mutable_heartbeat_response() = zero;
  taskengine::ServerMessage back;
  ASSERT_TRUE(back.ParseFromString(bytesOf(msg)));
  ASSERT_EQ(back.message_case(), taskengine::ServerMessage::kHeartbeatResponse);
  EXPECT_TRUE(back.heartbeat_response().has_parallel_workers_override());
}

TEST(WireTest, SubmitResultErrorMessagePresence) {
  taskengine::SubmitResultRequest req;
  req.set_task_id("t");
  req.set_result_data("null");
  req.set_response_time_ms(5);
  // 0a and 12 are fields 1 and 2 with a length before their bytes, and 20 is field 4 as a varint:
  // 4 * 8 + 0 = 32.
  EXPECT_EQ(hex(bytesOf(req)), "0a 01 74 12 04 6e 75 6c 6c 20 05");  // no field 3

  req.set_error_msg("");
  // An empty but set error is written as 1a 00, tag and zero length. It lands before field 4
  // although it was set last, since the order follows field numbers.
  EXPECT_EQ(hex(bytesOf(req)), "0a 01 74 12 04 6e 75 6c 6c 1a 00 20 05");

  taskengine::SubmitResultRequest back;
  ASSERT_TRUE(back.ParseFromString(bytesOf(req)));
  EXPECT_TRUE(back.has_error_msg());
  EXPECT_EQ(back.error_msg(), "");
  EXPECT_EQ(back.response_time_ms(), 5);
}

TEST(WireTest, ResultChunkContentPresence) {
  taskengine::TaskResultChunk piece;
  piece.set_task_id("t");
  piece.set_content_chunk("");
  EXPECT_EQ(hex(bytesOf(piece)), "0a 01 74 12 00");  // empty output still present

  taskengine::TaskResultChunk done;
  done.set_task_id("t");
  done.set_done(true);
  EXPECT_EQ(hex(bytesOf(done)), "0a 01 74 20 01");  // field 4 only, no field 2

  taskengine::TaskResultChunk back;
  // The two parses share one object; the second replaces the first, so the content chunk seen here
  // must be gone after it.
  ASSERT_TRUE(back.ParseFromString(bytesOf(piece)));
  EXPECT_TRUE(back.has_content_chunk());
  EXPECT_FALSE(back.done());
  ASSERT_TRUE(back.ParseFromString(bytesOf(done)));
  EXPECT_FALSE(back.has_content_chunk());
  EXPECT_FALSE(back.has_error_msg());
  EXPECT_TRUE(back.done());
}

TEST(WireTest, ServerMessageWithoutMemberDecodes) {
  taskengine::ServerMessage msg;
  // Zero bytes are a valid message, so parsing succeeds and the receiver has to look at
  // message_case to find that nothing was sent.
  ASSERT_TRUE(msg.ParseFromString(""));
  EXPECT_EQ(msg.message_case(), taskengine::ServerMessage::MESSAGE_NOT_SET);

  // A member this node does not know (from a newer engine) is skipped too.
  ASSERT_TRUE(msg.ParseFromString(std::string("\x4a\x02\x08\x01", 4)));  // field 9
  // 0x4a is 9 * 8 + 2, a field with a length, so the parser can step over its two bytes without
  // knowing the type.
  EXPECT_EQ(msg.message_case(), taskengine::ServerMessage::MESSAGE_NOT_SET);
}

// Each stream member is written under its own field number.
TEST(WireTest, StreamMessageMemberNumbers) {
  // Shifting out the three wire type bits leaves the field number. One byte is enough for numbers
  // up to 15, as larger ones need a longer tag; -1 marks a message that wrote nothing.
  auto firstByte = [](const google::protobuf::MessageLite& m) {
    const std::string b = bytesOf(m);
    return b.empty() ? -1 : static_cast<unsigned char>(b[0]) >> 3;
  };
  std::vector<taskengine::ClientMessage> client(7);
  // Calling the mutable accessor is enough to select a member: even an empty one is written as a
  // tag and a zero length, here 0a 00, which gives 1. The trailing underscore avoids the C++
  // keyword.
  client[0].mutable_register_();
  client[1].mutable_heartbeat();
  client[2].mutable_submit_result();
  client[3].mutable_result_chunk();
  client[4].mutable_task_status_update();
  client[5].mutable_e2ee_result_chunk();
  client[6].mutable_provider_status_update();
  for (size_t i = 0; i < client.size(); ++i) {
    EXPECT_EQ(firstByte(client[i]), static_cast<int>(i) + 1) << "client member " << i;
  }
  std::vector<taskengine::ServerMessage> server(5);
  server[0].mutable_register_response();
  server[1].mutable_heartbeat_response();
  server[2].mutable_task();
  server[3].mutable_submit_result_response();
  server[4].mutable_e2ee_task();
  for (size_t i = 0; i < server.size(); ++i) {
    EXPECT_EQ(firstByte(server[i]), static_cast<int>(i) + 1) << "server member " << i;
  }
}

// A wire task with every field set, against bytes laid out by hand: catches a
// wrong field number or type.
TEST(WireTest, TaskFieldLayout) {
  taskengine::Task t;
  t.set_id("a");
  t.set_request_id("b");
  t.set_status("c");
  t.set_priority(-1);
  t.set_model("d");
  t.set_request_data("{}");
  t.set_result_data("");
  t.set_error_message("");
  // This field has no explicit presence, so a 0 would be left out of the bytes; 1 makes it appear
  // as 48 01. The zeros and empty strings around it are written because their fields are optional.
  t.set_created_at(1);
  t.set_started_at(0);
  t.set_completed_at(0);
  t.set_client_id("");
  t.set_task_type("e");
  EXPECT_EQ(hex(bytesOf(t)),
            "0a 01 61 12 01 62 1a 01 63 "
            "20 ff ff ff ff ff ff ff ff ff 01 "  // int32 -1 as a 10-byte varint
            "2a 01 64 32 02 7b 7d 3a 00 42 00 48 01 50 00 58 00 62 00 6a 01 65");
}

TEST(WireTest, ExplicitPresenceFields) {
  const std::set<std::string> want = {
      "taskengine.Task.result_data",
      "taskengine.Task.error_message",
      "taskengine.Task.started_at",
      "taskengine.Task.completed_at",
      "taskengine.Task.client_id",
      "taskengine.TaskUpdate.content_chunk",
      "taskengine.TaskUpdate.error_message",
      "taskengine.HeartbeatResponse.parallel_workers_override",
      "taskengine.SubmitResultRequest.error_msg",
      "taskengine.SubmitResultResponse.error",
      "taskengine.TaskResultChunk.content_chunk",
      "taskengine.TaskResultChunk.error_msg",
      "taskengine.E2EEPrepareRequest.group_id",
  };
  // Any message leads to the descriptor of the whole .proto file, which is then searched for
  // optional fields.
  const auto* file = taskengine::Task::descriptor()->file();
  std::set<std::string> got;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* msg = file->message_type(i);
    for (int f = 0; f < msg->field_count(); ++f) {
      // Members of a oneof also track presence but lack the optional keyword, so those of the
      // stream messages stay out of the set.
      if (msg->field(f)->has_optional_keyword()) got.insert(msg->field(f)->full_name());
    }
  }
  // Comparing whole sets fails both when a field loses its presence and when another one gains it.
  EXPECT_EQ(got, want);
  // Counts top-level messages; nested ones would not be included.
  EXPECT_EQ(file->message_type_count(), 25);
}

// One expected call of the service, with message names given without their package.
struct CallCase {
  const char* name;
  const char* request;
  const char* response;
  bool clientStreaming;
  bool serverStreaming;
};

TEST(WireTest, ServiceCallsInOrder) {
  const CallCase want[] = {
      {"CreateTask", "CreateTaskRequest", "Task", false, false},
      {"GetTask", "GetTaskRequest", "Task", false, false},
      {"StreamTaskUpdates", "StreamTaskUpdatesRequest", "TaskUpdate", false, true},
      {"RegisterClient", "RegisterClientRequest", "RegisterClientResponse", false, false},
      {"Heartbeat", "HeartbeatRequest", "HeartbeatResponse", false, false},
      {"GetTaskFromQueue", "GetTaskFromQueueRequest", "Task", false, false},
      {"StreamTaskChunks", "StreamTaskChunksRequest", "TaskChunk", false, true},
      {"SubmitResult", "SubmitResultRequest", "SubmitResultResponse", false, false},
      {"StreamTaskResultChunks", "TaskResultChunk", "SubmitResultResponse", true, false},
      {"ClientStream", "ClientMessage", "ServerMessage", true, true},
      {"E2EEPrepare", "E2EEPrepareRequest", "E2EEPrepareResponse", false, false},
      {"E2EESubmit", "E2EESubmitRequest", "Task", false, false},
      {"StreamE2EEResultChunks", "StreamE2EEResultChunksRequest", "ResultChunkEnc", false, true},
  };
  const auto* service = taskengine::Task::descriptor()->file()->FindServiceByName("TaskEngine");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "taskengine.TaskEngine");
  // Must stop the test on a mismatch, because the loop below indexes want by the service's own
  // method count and could run past its end.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(want)));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    const CallCase& c = want[i];
    // Methods come in the order of their declaration, so moving one in the .proto file fails here
    // even if its signature is unchanged.
    EXPECT_EQ(m->name(), c.name);
    EXPECT_EQ(m->input_type()->name(), c.request) << c.name;
    EXPECT_EQ(m->output_type()->name(), c.response) << c.name;
    // The two flags together fix the kind of call: false and true is a server stream, true and
    // false a client stream such as StreamTaskResultChunks, and both true is the two-way
    // ClientStream.
    EXPECT_EQ(m->client_streaming(), c.clientStreaming) << c.name;
    EXPECT_EQ(m->server_streaming(), c.serverStreaming) << c.name;
  }
}

}  // namespace
