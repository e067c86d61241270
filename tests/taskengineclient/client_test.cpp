#include "taskengineclient/client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/uuid.h"
#include "support/fake_rest_engine.h"
#include "support/refused_port.h"

namespace vantor::taskengineclient {
namespace {

using namespace std::chrono_literals;
using base::JSON;
using testing::FakeRestEngine;

constexpr char kToken[] = "secret-token";
constexpr char kEngineID[] = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";

class RestClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewClient(engine_.BaseURL(), kToken, 5s);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    client_ = *made;
  }

  // The single request the engine received.
  FakeRestEngine::Request OnlyRequest() const {
    auto requests = engine_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? FakeRestEngine::Request{} : requests.front();
  }

  // The client identifier that a heartbeat carries in its path.
  std::string HeartbeatID() {
    const size_t before = engine_.Requests().size();
    auto beat = client_->Heartbeat();
    EXPECT_TRUE(beat.has_value()) << beat.error().Message();
    auto requests = engine_.Requests();
    if (requests.size() != before + 1) return "";
    const std::string prefix = "/api/v1/clients/";
    const std::string suffix = "/heartbeat";
    const std::string& path = requests.back().Path;
    if (!path.starts_with(prefix) || !path.ends_with(suffix)) return "";
    return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  }

  FakeRestEngine engine_;
  std::shared_ptr<Client> client_;
};

TEST_F(RestClientTest, RegisterSendsOrderedBodyWithTokenAndAdoptsUUID) {
  engine_.SetAnswer(
      "POST", "/api/v1/clients/register",
      {201, std::string(R"({"id":")") + kEngineID + R"(","name":"worker-1","status":"active"})"});
  const JSON capabilities = {{"streaming", true}, {"models", {"m2", "m1"}}, {"max", 4.0}};

  auto resp = client_->Register("worker-1", "10.0.0.5", capabilities, {"gpu", "fast"});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->ID, kEngineID);
  EXPECT_EQ(resp->Name, "worker-1");
  EXPECT_EQ(resp->Status, "active");

  const auto req = OnlyRequest();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Path, "/api/v1/clients/register");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), std::nullopt);  // the token travels in the body
  EXPECT_EQ(req.Body, R"({"name":"worker-1","address":"10.0.0.5",)"
                      R"("capabilities":{"max":4,"models":["m2","m1"],"streaming":true},)"
                      R"("tags":["gpu","fast"],"auth_token":"secret-token"})");

  // The heartbeat now names the worker by the engine's identifier.
  engine_.SetDefaultAnswer({200, ""});
  EXPECT_EQ(HeartbeatID(), kEngineID);
  const auto heartbeat = engine_.Requests().back();
  EXPECT_EQ(heartbeat.Method, "POST");
  EXPECT_EQ(heartbeat.Header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(heartbeat.Body, "");
  EXPECT_EQ(heartbeat.Header("Content-Type"), std::nullopt);
}

TEST_F(RestClientTest, RegisterWithoutTagsSendsNull) {
  engine_.SetAnswer("POST", "/api/v1/clients/register", {201, R"({"id":"x"})"});
  ASSERT_TRUE(client_->Register("w", "localhost", JSON::object(), {}).has_value());
  EXPECT_EQ(OnlyRequest().Body,
            R"({"name":"w","address":"localhost","capabilities":{},"tags":null,)"
            R"("auth_token":"secret-token"})");
}

TEST_F(RestClientTest, RegisterWithNonUUIDKeepsRandomIdentifier) {
  engine_.SetDefaultAnswer({200, ""});
  const std::string before = HeartbeatID();
  auto parsed = base::ParseUUID(before);
  ASSERT_TRUE(parsed.has_value()) << before;
  EXPECT_EQ(parsed->Version(), 4);
  EXPECT_EQ(before.size(), 36u);

  engine_.SetAnswer("POST", "/api/v1/clients/register",
                    {201, R"({"id":"worker-abc","name":"w","status":"ok"})"});
  auto resp = client_->Register("w", "a", JSON::object(), {});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->ID, "worker-abc");
  EXPECT_EQ(HeartbeatID(), before);
}

TEST_F(RestClientTest, GetTaskDecodesTaskOrNoTask) {
  engine_.SetAnswer("POST", "/api/v1/clients/tasks/get",
                    {200, R"({"id":"t-1","request_id":"r-1","status":"assigned","priority":-5,)"
                          R"("model":"llama3","request_data":{"max_tokens":100,"stream":true},)"
                          R"("task_type":"chat_completion"})"});
  auto task = client_->GetTask("consumer-1", 10);
  ASSERT_TRUE(task.has_value()) << task.error().Message();
  ASSERT_NE(*task, nullptr);
  EXPECT_EQ((*task)->ID, "t-1");
  EXPECT_EQ((*task)->RequestID, "r-1");
  EXPECT_EQ((*task)->Status, "assigned");
  EXPECT_EQ((*task)->Priority, -5);
  EXPECT_EQ((*task)->Model, "llama3");
  EXPECT_EQ((*task)->TaskType, "chat_completion");
  ASSERT_TRUE((*task)->RequestData.has_value());
  EXPECT_TRUE((*task)->RequestData->at("max_tokens").is_number_float());
  EXPECT_EQ((*task)->RequestData->at("max_tokens").get<double>(), 100.0);

  const auto req = OnlyRequest();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Body, R"({"consumer_name":"consumer-1","max_wait":10})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), "Bearer secret-token");

  engine_.SetAnswer("POST", "/api/v1/clients/tasks/get", {204, ""});
  auto none = client_->GetTask("consumer-1", 10);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(*none, nullptr);
}

TEST_F(RestClientTest, GetTaskStatusDecodesTaskOrUnknownTask) {
  engine_.SetAnswer("GET", "/api/v1/tasks/t-7",
                    {200, R"({"id":"t-7","status":"completed","request_data":null})"});
  auto task = client_->GetTaskStatus("t-7");
  ASSERT_TRUE(task.has_value()) << task.error().Message();
  ASSERT_NE(*task, nullptr);
  EXPECT_EQ((*task)->ID, "t-7");
  EXPECT_EQ((*task)->Status, "completed");
  EXPECT_FALSE((*task)->RequestData.has_value());

  const auto req = OnlyRequest();
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(req.Body, "");

  auto unknown = client_->GetTaskStatus("t-404");  // default answer: 404
  ASSERT_TRUE(unknown.has_value()) << unknown.error().Message();
  EXPECT_EQ(*unknown, nullptr);
}

TEST_F(RestClientTest, SubmitResultBodies) {
  engine_.SetAnswer("POST", "/api/v1/clients/tasks/t-1/result", {200, "{}"});
  struct Case {
    std::optional<JSON> result;
    std::optional<std::string> error;
    int64_t ms;
    std::string want;
  };
  const std::vector<Case> cases = {
      {JSON{{"text", "a<b"}, {"n", 2.0}}, std::nullopt, 1234,
       R"({"result_data":{"n":2,"text":"a\u003cb"},"response_time_ms":1234})"},
      {std::nullopt, "model failed", 5,
       R"({"result_data":null,"error_msg":"model failed","response_time_ms":5})"},
      {JSON::object(), "", 0, R"({"result_data":{},"error_msg":"","response_time_ms":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const size_t before = engine_.Requests().size();
    auto r = client_->SubmitResult("t-1", c.result, c.error, c.ms);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const auto requests = engine_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().Method, "POST");
    EXPECT_EQ(requests.back().Path, "/api/v1/clients/tasks/t-1/result");
    EXPECT_EQ(requests.back().Header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(requests.back().Header("Content-Type"), "application/json");
    EXPECT_EQ(requests.back().Body, c.want);
  }
}

TEST_F(RestClientTest, StatusUpdatesProviderStatusAndCloseSendNothing) {
  EXPECT_TRUE(client_->UpdateTaskStatus("t-1", "processing").has_value());
  ::taskengine::ProviderStatus status;
  EXPECT_TRUE(client_->SendProviderStatusUpdate("id", "name", {status}).has_value());
  EXPECT_TRUE(client_->Close().has_value());
  EXPECT_TRUE(engine_.Requests().empty());
}

TEST_F(RestClientTest, StreamTaskResultChunksSubmitsJoinedTextThenSignalsDone) {
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    engine_.SetAnswer("POST", "/api/v1/clients/tasks/t-9/result", {status, "nope"});
    const size_t before = engine_.Requests().size();
    auto chunks = base::MakeChannel<std::string>(10);
    auto done = base::MakeChannel<bool>(1);
    for (const char* piece : {"Hel", "lo", "", " world"}) ASSERT_TRUE(chunks->TrySend(piece));
    chunks->Close();

    auto r = client_->StreamTaskResultChunks(base::Context::Background(), "t-9", chunks, done);
    if (status == 200) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "submit result failed with status 500: nope");
    }
    auto flag = done->TryRecv();
    ASSERT_EQ(flag.state, base::RecvState::kValue);
    EXPECT_TRUE(*flag.value);

    const auto requests = engine_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().Path, "/api/v1/clients/tasks/t-9/result");
    EXPECT_EQ(requests.back().Body,
              R"({"result_data":{"content":"Hello world"},"response_time_ms":0})");
  }
}

TEST_F(RestClientTest, UnexpectedStatusesFailWithBodyText) {
  using Call = std::function<std::optional<base::Error>(Client&)>;
  const auto errorOf = [](const auto& result) -> std::optional<base::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  struct Case {
    std::string name;
    FakeRestEngine::Answer answer;
    Call call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"register answered 200",
       {200, R"({"id":"x"})"},
       [&](Client& c) { return errorOf(c.Register("w", "a", JSON::object(), {})); },
       R"(registration failed with status 200: {"id":"x"})"},
      {"heartbeat answered 500",
       {500, "boom"},
       [&](Client& c) { return errorOf(c.Heartbeat()); },
       "heartbeat failed with status 500: boom"},
      {"get task answered 500",
       {500, "engine overloaded\n"},
       [&](Client& c) { return errorOf(c.GetTask("c", 10)); },
       "get task failed with status 500: engine overloaded\n"},
      {"get task answered 404",
       {404, "gone"},
       [&](Client& c) { return errorOf(c.GetTask("c", 10)); },
       "get task failed with status 404: gone"},
      {"get task status answered 204",
       {204, ""},
       [&](Client& c) { return errorOf(c.GetTaskStatus("t")); },
       "get task status failed with status 204: "},
      {"submit answered 201",
       {201, "created"},
       [&](Client& c) { return errorOf(c.SubmitResult("t", JSON::object(), std::nullopt, 1)); },
       "submit result failed with status 201: created"},
      {"register answer not JSON",
       {201, "<html>"},
       [&](Client& c) { return errorOf(c.Register("w", "a", JSON::object(), {})); },
       "failed to decode response: "},
      {"register answer empty",
       {201, ""},
       [&](Client& c) { return errorOf(c.Register("w", "a", JSON::object(), {})); },
       "failed to decode response: EOF"},
      {"task of the wrong shape",
       {200, R"({"priority":"high"})"},
       [&](Client& c) { return errorOf(c.GetTask("c", 10)); },
       "failed to decode response: "},
      {"task status not JSON",
       {200, "ok"},
       [&](Client& c) { return errorOf(c.GetTaskStatus("t")); },
       "failed to decode response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.SetDefaultAnswer(c.answer);
    auto err = c.call(*client_);
    ASSERT_TRUE(err.has_value());
    if (c.want.ends_with(": ") && c.want.starts_with("failed to decode")) {
      EXPECT_TRUE(err->Message().starts_with(c.want)) << err->Message();
      EXPECT_GT(err->Message().size(), c.want.size());
    } else {
      EXPECT_EQ(err->Message(), c.want);
    }
  }
}

TEST_F(RestClientTest, RequestsThatCannotBeEncodedAreNotSent) {
  JSON result = {{"score", std::numeric_limits<double>::quiet_NaN()}};
  auto r = client_->SubmitResult("t-1", result, std::nullopt, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to marshal request: json: unsupported value: NaN");
  EXPECT_TRUE(engine_.Requests().empty());

  auto bad = NewClient("http://bad host", kToken);
  ASSERT_TRUE(bad.has_value());
  auto task = (*bad)->GetTask("c", 1);
  ASSERT_FALSE(task.has_value());
  EXPECT_TRUE(task.error().Message().starts_with(
      R"(failed to create request: parse "http://bad host/api/v1/clients/tasks/get": )"))
      << task.error().Message();
}

TEST_F(RestClientTest, TimeoutBoundsEachRequest) {
  auto made = NewClient(engine_.BaseURL(), kToken, 200ms);
  ASSERT_TRUE(made.has_value());
  engine_.HoldAnswers();
  auto task = (*made)->GetTask("c", 10);
  engine_.ReleaseAnswers();
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error().Message(),
            "failed to send request: Post \"" + engine_.BaseURL() +
                "/api/v1/clients/tasks/get\": context deadline exceeded (Client.Timeout "
                "exceeded while awaiting headers)");
  EXPECT_TRUE(task.error().Is(base::Error::Kind::kDeadlineExceeded));
}

TEST(RestClientTransportTest, ConnectionRefusedIsASendFailure) {
  testing::RefusedPort refused;
  ASSERT_TRUE(refused.ok());
  const std::string hostPort = refused.HostPort();

  auto client = NewClient("http://" + hostPort, kToken);
  ASSERT_TRUE(client.has_value());
  auto err = (*client)->Heartbeat();
  ASSERT_FALSE(err.has_value());
  const std::string& msg = err.error().Message();
  EXPECT_TRUE(
      msg.starts_with("failed to send request: Post \"http://" + hostPort + "/api/v1/clients/"))
      << msg;
  EXPECT_TRUE(msg.ends_with("/heartbeat\": dial tcp " + hostPort + ": connect: connection refused"))
      << msg;
}

}  // namespace
}  // namespace vantor::taskengineclient
