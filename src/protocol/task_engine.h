#pragma once

// The engine's gRPC service, as the node's code includes it: the generated
// code, and the way a large message from the engine is read.
//
// gRPC's own reader hands protobuf the message in slices, and protobuf reads a
// string that spans slices by reserving at most 50 MB and growing from there:
// a task whose request data is 64 MB was held three times at once (the
// slices, the old buffer and the doubled one). A large message is therefore
// first joined into one buffer and the slices let go; protobuf then copies
// each string out of it exactly once. Small messages (every message but large
// tasks) take gRPC's usual way.
//
// Every file that uses the service includes this header rather than the
// generated one, so that the whole program sees one way of reading.

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <malloc.h>

#include <limits>
#include <string>
#include <vector>

#include "taskengine/task_engine.grpc.pb.h"

namespace vantor::protocol {

// Messages at least this long are joined before they are parsed.
inline constexpr size_t kJoinedReadThreshold = 1 << 20;

// The engine's method that answers the view of one task.
inline constexpr char kGetTaskMethod[] = "/taskengine.TaskEngine/GetTask";

// Reads the engine's view of a task for its status: every field but the
// request data and the result, which are skipped where they lie, never
// copied. The view of a running task carries its whole request (many
// megabytes for some), and a running task's status is read every few
// seconds. False when `buffer` is not a task message.
bool ReadTaskStatusView(grpc::ByteBuffer& buffer, ::taskengine::Task& view);

}  // namespace vantor::protocol

namespace grpc {

template <>
class SerializationTraits<::taskengine::ServerMessage, void> {
 public:
  static Status Serialize(const grpc::protobuf::MessageLite& msg, ByteBuffer* bb,
                          bool* own_buffer) {
    return GenericSerialize<ProtoBufferWriter, ::taskengine::ServerMessage>(msg, bb, own_buffer);
  }

  static Status Deserialize(ByteBuffer* buffer, grpc::protobuf::MessageLite* msg) {
    if (buffer == nullptr || buffer->Length() < vantor::protocol::kJoinedReadThreshold ||
        buffer->Length() > static_cast<size_t>(std::numeric_limits<int>::max())) {
      return GenericDeserialize<ProtoBufferReader, ::taskengine::ServerMessage>(buffer, msg);
    }
    std::string joined;
    {
      std::vector<Slice> slices;
      if (Status dumped = buffer->Dump(&slices); !dumped.ok()) return dumped;
      joined.reserve(buffer->Length());
      for (const Slice& s : slices) {
        joined.append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
    }
    buffer->Clear();
    // The slices were many small blocks of the allocator's arenas; hand
    // their pages back now rather than keep them beside the task's data.
    malloc_trim(0);
    if (!msg->ParseFromArray(joined.data(), static_cast<int>(joined.size()))) {
      return Status(StatusCode::INTERNAL, msg->InitializationErrorString());
    }
    return Status::OK;
  }
};

}  // namespace grpc
