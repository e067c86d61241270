#include "protocol/task_engine.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/proto_buffer_reader.h>

namespace vantor::protocol {

bool ReadTaskStatusView(grpc::ByteBuffer& buffer, ::taskengine::Task& view) {
  using google::protobuf::internal::WireFormatLite;
  // The fields kept, copied tag and value into a message of their own.
  const bool large = buffer.Length() >= kJoinedReadThreshold;
  std::string kept;
  {
    grpc::ProtoBufferReader reader(&buffer);
    google::protobuf::io::CodedInputStream in(&reader);
    google::protobuf::io::StringOutputStream keptStream(&kept);
    google::protobuf::io::CodedOutputStream out(&keptStream);
    while (const uint32_t tag = in.ReadTag()) {
      const int field = WireFormatLite::GetTagFieldNumber(tag);
      const bool skipped = field == ::taskengine::Task::kRequestDataFieldNumber ||
                           field == ::taskengine::Task::kResultDataFieldNumber;
      if (!(skipped ? WireFormatLite::SkipField(&in, tag)
                    : WireFormatLite::SkipField(&in, tag, &out))) {
        return false;
      }
    }
    if (!in.ConsumedEntireMessage()) return false;
  }
  buffer.Clear();
  // As with a large task on the stream: the slices were many small blocks of
  // the allocator's arenas, whose pages go back now rather than stay beside
  // the running task's data.
  if (large) malloc_trim(0);
  return view.ParseFromString(kept);
}

}  // namespace vantor::protocol
