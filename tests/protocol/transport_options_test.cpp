/*
 * Checks the gRPC channel options in two ways: by reading the argument lists the option functions
 * build, and by calling a real server on loopback. DialTest starts BigTaskEngine before a test and
 * shuts it down afterwards, while getTask sends one call over the channel it is given. That lets
 * the same oversized answer be fetched through Dial and through a plain channel.
 */
#include "protocol/transport_options.h"

#include <map>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "protocol/task_engine.h"

namespace vantor::protocol {
namespace {

TEST(InferenceClientOptionTest, SetsBothMessageLimits) {
  grpc::ChannelArguments args = InferenceClientOption();
  // The returned struct points into args, so args must stay alive while c is read.
  const grpc_channel_args c = args.c_channel_args();
  std::map<std::string, int> ints;
  for (size_t i = 0; i < c.num_args; ++i) {
    // The value is a union, so the type is checked before the integer is read.
    if (c.args[i].type == GRPC_ARG_INTEGER) ints[c.args[i].key] = c.args[i].value.integer;
  }
  EXPECT_EQ(ints["grpc.max_send_message_length"], 2147483647);
  EXPECT_EQ(ints["grpc.max_receive_message_length"], 2147483647);
}

TEST(KeepaliveOptionTest, PingsAfterTheIntervalAndGivesUpAfterTwentySeconds) {
  grpc::ChannelArguments args = KeepaliveOption(std::chrono::minutes(7));
  const grpc_channel_args c = args.c_channel_args();
  std::map<std::string, int> ints;
  for (size_t i = 0; i < c.num_args; ++i) {
    if (c.args[i].type == GRPC_ARG_INTEGER) ints[c.args[i].key] = c.args[i].value.integer;
  }
  EXPECT_EQ(ints[GRPC_ARG_KEEPALIVE_TIME_MS], 7 * 60 * 1000);
  EXPECT_EQ(ints[GRPC_ARG_KEEPALIVE_TIMEOUT_MS], 20 * 1000);
  // Pings go on while the open stream carries no data, and none are sent
  // without an open call.
  EXPECT_EQ(ints[GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA], 0);
  // The count comes before the lookup below because operator[] would insert a 0 and hide a missing
  // key.
  EXPECT_EQ(ints.count(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS), 1u);
  EXPECT_EQ(ints[GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS], 0);
}

// An engine stand-in on loopback that answers GetTask with a task far larger
// than gRPC's default 4 MiB receive limit.
class BigTaskEngine final : public taskengine::TaskEngine::Service {
 public:
  // 6 << 20 is 6291456 bytes, against a default limit of 4194304.
  static constexpr size_t kSize = 6 << 20;

  grpc::Status GetTask(grpc::ServerContext*, const taskengine::GetTaskRequest* req,
                       taskengine::Task* resp) override {
    resp->set_id(req->task_id());
    resp->set_request_data(std::string(kSize, 'x'));
    return grpc::Status::OK;
  }
};

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port; port_ is filled in by BuildAndStart, so addr_ can
    // be built only after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when server_ may be null.
    if (server_) server_->Shutdown();
  }

  grpc::Status getTask(const std::shared_ptr<grpc::Channel>& channel, taskengine::Task* out) {
    auto stub = taskengine::TaskEngine::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    taskengine::GetTaskRequest req;
    req.set_task_id("task-1");
    return stub->GetTask(&ctx, req, out);
  }

  // The server keeps a plain pointer to the service, so service_ is declared first and destroyed
  // last.
  BigTaskEngine service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::string addr_;
};

TEST_F(DialTest, ReceivesMessagesAboveDefaultLimit) {
  taskengine::Task task;
  grpc::Status st = getTask(Dial(addr_), &task);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(task.id(), "task-1");
  EXPECT_EQ(task.request_data().size(), BigTaskEngine::kSize);

  // Without the option the same answer is refused: the test really exercises it.
  taskengine::Task refused;
  st = getTask(grpc::CreateChannel(addr_, grpc::InsecureChannelCredentials()), &refused);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST(DialNoServerTest, ReturnsIdleChannelWithoutConnecting) {
  // Nothing listens on port 1; creating the channel must neither block nor fail.
  auto channel = Dial("127.0.0.1:1");
  ASSERT_NE(channel, nullptr);
  // Passing false reads the state without asking the channel to connect.
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_IDLE);
}

}  // namespace
}  // namespace vantor::protocol
