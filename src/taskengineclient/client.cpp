/*
 * Talks to the task engine over REST: registers, sends heartbeats, fetches tasks and submits
 * results. The request methods share one path: writeObject builds a body where one is needed,
 * exchange performs the HTTP call, the method checks the status it expects, and decodeRecord reads
 * an answer that carries a record. The one state that changes is the client identifier, which
 * Register replaces and Heartbeat puts in its URL, both under a mutex. Registering should
 * therefore come before heartbeats, which otherwise carry the identifier given at construction.
 */
#include "taskengineclient/client.h"

#include <utility>

#include "base/format.h"
#include "protocol/engine_security.h"

namespace vantor::taskengineclient {

using base::Error;
using base::JSON;
using base::Result;

namespace {

// Appends `"key":<value as JSON>` to an object being written by hand, so that
// members keep the order of the request records.
Result<void> appendMember(std::string& out, std::string_view key, const JSON& value) {
  // Encodes before touching `out`, so a value that cannot be encoded leaves the text as it was.
  auto text = base::MarshalJSON(value);
  if (!text) return std::unexpected(text.error());
  // `out` starts as "{", so a length of 1 means no member yet and no comma. From "{" the text
  // grows to {"a":1 and then {"a":1,"b":2. The key is written without escaping and must need none.
  out += out.size() > 1 ? "," : "";
  out += '"';
  out += key;
  out += "\":";
  out += *text;
  return base::Ok();
}

// Writes an object from (key, value) pairs in the given order.
Result<std::string> writeObject(
    std::initializer_list<std::pair<std::string_view, const JSON*>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // A null pointer leaves the member out, while a pointer to a JSON null writes "key":null.
    // SubmitResult relies on the difference for its error text.
    if (value == nullptr) continue;
    if (auto r = appendMember(out, key, *value); !r) return std::unexpected(r.error());
  }
  out += '}';
  return out;
}

// Reads a JSON answer. An empty body is "EOF", as for a stream decoder.
Result<JSON> decodeBody(const std::string& body) {
  // A body of nothing but JSON white space counts as empty too, and gives the EOF error instead of
  // a parse error.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
    return std::unexpected(Error::EOFError());
  }
  return base::ParseJSON(body);
}

// Reads a JSON answer into a record with `read` (TaskFromJSON, ...).
template <class Reader>
auto decodeRecord(const std::string& body, Reader read) -> decltype(read(JSON())) {
  // Both failures, of parsing and of `read`, come back in the result type of `read`; the callers
  // add "failed to decode response".
  auto value = decodeBody(body);
  if (!value) return std::unexpected(value.error());
  return read(*value);
}

Error statusError(std::string_view operation, int status, const std::string& body) {
  return base::Errorf("{} failed with status {}: {}", operation, status, body);
}

}  // namespace

httpclient::TLSOptions EngineTLSOptions() {
  // Held in a local of its own so that the strings can be moved out below without touching the
  // shared settings.
  protocol::EngineSecurity security = protocol::CurrentEngineSecurity();
  return httpclient::TLSOptions{
      .CAPEM = std::move(security.RootCertsPEM),
      .CertPEM = std::move(security.CertChainPEM),
      .KeyPEM = std::move(security.PrivateKeyPEM),
      .ServerName = std::move(security.ServerName),
  };
}

Client::Client(std::string baseURL, std::string authToken, base::UUID clientID,
               base::Duration requestTimeout, httpclient::TLSOptions tls)
    : baseURL_(std::move(baseURL)),
      authToken_(std::move(authToken)),
      clientID_(clientID),
      httpClient_(httpclient::ClientOptions{.Timeout = requestTimeout, .TLS = std::move(tls)}) {}

Result<std::shared_ptr<Client>> NewClient(const std::string& baseURL, const std::string& authToken,
                                          base::Duration requestTimeout,
                                          httpclient::TLSOptions tls) {
  // Gives the client a usable identifier before the engine has assigned one; Register replaces it.
  auto id = base::NewRandomUUID();
  if (!id) return std::unexpected(base::Errorf("failed to generate client ID: {}", id.error()));
  return std::make_shared<Client>(baseURL, authToken, *id, requestTimeout, std::move(tls));
}

// Returns a copy, so the lock is released before the caller starts its HTTP exchange and a slow
// request cannot hold up Register.
base::UUID Client::currentClientID() const {
  std::lock_guard lock(clientIDMu_);
  return clientID_;
}

// An error from here means that no answer was obtained. Any HTTP status counts as success at this
// level, so each caller must check `status` before it trusts the body.
Result<Client::Answer> Client::exchange(const std::string& method, const std::string& url,
                                        const std::optional<std::string>& body, bool bearer) const {
  auto req = httpclient::NewRequest(nullptr, method, url, body.value_or(""));
  if (!req) return std::unexpected(base::Errorf("failed to create request: {}", req.error()));
  if (body) req->Header.emplace_back("Content-Type", "application/json");
  if (bearer) req->Header.emplace_back("Authorization", "Bearer " + authToken_);
  auto resp = httpClient_.Do(*req);
  if (!resp) return std::unexpected(base::Errorf("failed to send request: {}", resp.error()));
  return Answer{resp->StatusCode, std::move(resp->Body)};
}

// Changes nothing, so the client can still be used afterwards.
Result<void> Client::Close() { return base::Ok(); }

Result<RegisterResponse> Client::Register(const std::string& name, const std::string& address,
                                          const JSON& capabilities,
                                          const std::vector<std::string>& tags) {
  // writeObject takes pointers, so each value needs a named local that lives until the body is
  // written.
  const JSON nameJSON = name;
  const JSON addressJSON = address;
  const JSON tagsJSON = tags.empty() ? JSON(nullptr) : JSON(tags);
  const JSON tokenJSON = authToken_;
  auto body = writeObject({{"name", &nameJSON},
                           {"address", &addressJSON},
                           {"capabilities", &capabilities},
                           {"tags", &tagsJSON},
                           {"auth_token", &tokenJSON}});
  if (!body) return std::unexpected(base::Errorf("failed to marshal request: {}", body.error()));

  // Sent without the bearer header, as the token already travels in the body as "auth_token".
  auto answer = exchange("POST", baseURL_ + "/api/v1/clients/register", *body, false);
  if (!answer) return std::unexpected(answer.error());
  // Registration creates a record and must answer 201; even a 200 is reported as a failure.
  if (answer->status != 201) {
    return std::unexpected(statusError("registration", answer->status, answer->body));
  }
  auto decoded = decodeRecord(answer->body, RegisterResponseFromJSON);
  if (!decoded) {
    return std::unexpected(base::Errorf("failed to decode response: {}", decoded.error()));
  }
  // An ID that is not a UUID is no error: the old identifier stays in use and the response is
  // returned as received. The lock covers only the assignment.
  if (auto id = base::ParseUUID(decoded->ID)) {
    std::lock_guard lock(clientIDMu_);
    clientID_ = *id;
  }
  return *decoded;
}

// Reads the identifier anew on each call, so the first heartbeat after Register already uses the
// assigned one.
Result<void> Client::Heartbeat() {
  const std::string url =
      baseURL_ + "/api/v1/clients/" + base::ToString(currentClientID()) + "/heartbeat";
  auto answer = exchange("POST", url, std::nullopt, true);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected(statusError("heartbeat", answer->status, answer->body));
  }
  return base::Ok();
}

// Success does not imply a task, so callers must test the pointer. `maxWaitSeconds` is only passed
// on to the engine; the client's request time-out still bounds the exchange, so under the default
// 30 seconds a wait of 60 cannot run its full length.
Result<std::shared_ptr<Task>> Client::GetTask(const std::string& consumerName, int maxWaitSeconds) {
  const JSON consumerJSON = consumerName;
  const JSON waitJSON = maxWaitSeconds;
  auto body = writeObject({{"consumer_name", &consumerJSON}, {"max_wait", &waitJSON}});
  if (!body) return std::unexpected(base::Errorf("failed to marshal request: {}", body.error()));

  auto answer = exchange("POST", baseURL_ + "/api/v1/clients/tasks/get", *body, true);
  if (!answer) return std::unexpected(answer.error());
  // 204 means that there is no task now: a null pointer, not an error. It is tested before the 200
  // check, which would turn it into a failure.
  if (answer->status == 204) return std::shared_ptr<Task>();
  if (answer->status != 200) {
    return std::unexpected(statusError("get task", answer->status, answer->body));
  }
  auto task = decodeRecord(answer->body, TaskFromJSON);
  if (!task) return std::unexpected(base::Errorf("failed to decode response: {}", task.error()));
  return std::make_shared<Task>(std::move(*task));
}

Result<std::shared_ptr<Task>> Client::GetTaskStatus(const std::string& taskID) {
  auto answer = exchange("GET", baseURL_ + "/api/v1/tasks/" + taskID, std::nullopt, true);
  if (!answer) return std::unexpected(answer.error());
  // An unknown task is an ordinary outcome and gives a null pointer, so callers can tell it from a
  // failed request.
  if (answer->status == 404) return std::shared_ptr<Task>();
  if (answer->status != 200) {
    return std::unexpected(statusError("get task status", answer->status, answer->body));
  }
  auto task = decodeRecord(answer->body, TaskFromJSON);
  if (!task) return std::unexpected(base::Errorf("failed to decode response: {}", task.error()));
  return std::make_shared<Task>(std::move(*task));
}

Result<void> Client::SubmitResult(const std::string& taskID, const std::optional<JSON>& resultData,
                                  const std::optional<std::string>& errorMsg,
                                  int64_t responseTimeMs) {
  const JSON resultJSON = resultData.value_or(JSON(nullptr));
  // The fallback "" only gives the local a value; the pointer chosen below decides whether the
  // member is written. Without result or error and with time 0 the body is
  // {"result_data":null,"response_time_ms":0}; an error text of "" adds "error_msg":"".
  const JSON errorJSON = errorMsg.value_or("");
  const JSON timeJSON = responseTimeMs;
  auto body = writeObject({{"result_data", &resultJSON},
                           {"error_msg", errorMsg ? &errorJSON : nullptr},
                           {"response_time_ms", &timeJSON}});
  if (!body) return std::unexpected(base::Errorf("failed to marshal request: {}", body.error()));

  auto answer =
      exchange("POST", baseURL_ + "/api/v1/clients/tasks/" + taskID + "/result", *body, true);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected(statusError("submit result", answer->status, answer->body));
  }
  return base::Ok();
}

// Success here only means that nothing was attempted; the engine does not learn of the status.
Result<void> Client::UpdateTaskStatus(const std::string&, const std::string&) { return base::Ok(); }

Result<void> Client::SendProviderStatusUpdate(const std::string&, const std::string&,
                                              const std::vector<::taskengine::ProviderStatus>&) {
  return base::Ok();
}

Result<void> Client::StreamTaskResultChunks(const base::ContextPtr&, const std::string& taskID,
                                            std::shared_ptr<base::Channel<std::string>> chunks,
                                            std::shared_ptr<base::Channel<bool>> done) {
  // Collects the whole text in memory, as it goes out in one request. Recv giving nothing ends the
  // loop, and a null `chunks` submits an empty text.
  std::string joined;
  if (chunks) {
    while (auto chunk = chunks->Recv()) joined += *chunk;
  }
  // Chunks "ab" and "c" are submitted as {"content":"abc"}.
  JSON result = JSON::object();
  result["content"] = std::move(joined);
  auto submitted = SubmitResult(taskID, result, std::nullopt, 0);
  // Sent after the submission, so a receiver knows that the attempt is over. The value is true
  // even on failure; the outcome is only in the returned result.
  if (done) done->Send(true);
  return submitted;
}

}  // namespace vantor::taskengineclient
