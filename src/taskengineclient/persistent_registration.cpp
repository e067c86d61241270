// Registration of the node on the persistent stream.
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/select.h"
#include "metrics/metrics.h"
#include "taskengineclient/network_errors.h"
#include "taskengineclient/persistent_client.h"

namespace vantor::taskengineclient {

using base::Error;
using base::Result;

namespace {

// Logs what is about to be registered; a capabilities object without a list
// of models is only warned about.
void logRegistration(const std::string& name, const std::string& capabilitiesJSON,
                     const base::JSON& capabilities) {
  base::LogDebugf("PersistentGRPCClient.Register - Name: {}, Capabilities JSON: {}", name,
                  capabilitiesJSON);
  // For anything but an object the iterator is merely end(); the condition below tests the kind
  // again before comparing or dereferencing it, so such a value ends in the warning.
  auto models = capabilities.is_object() ? capabilities.find("models") : capabilities.end();
  if (capabilities.is_object() && models != capabilities.end() && models->is_array()) {
    std::vector<std::string> names;
    // An entry that is not a string is logged as its JSON text. The replace handler substitutes
    // invalid UTF-8, where dump's default handler would throw.
    for (const auto& m : *models)
      names.push_back(m.is_string() ? m.get<std::string>()
                                    : m.dump(-1, ' ', false, base::JSON::error_handler_t::replace));
    base::LogDebugf("PersistentGRPCClient.Register - Models count: {}, Models: {}", names.size(),
                    names);
  } else {
    base::LogWarnf(
        "PersistentGRPCClient.Register - WARNING: 'models' not found in capabilities or wrong "
        "type");
  }
}

// The number of models in the capabilities' "models" list; none without one.
size_t advertisedModels(const base::JSON& capabilities) {
  if (!capabilities.is_object()) return 0;
  auto models = capabilities.find("models");
  // Entries count whatever their type: a list holding "a" and 7 gives 2, while a "models" that is
  // itself a string gives 0.
  return models != capabilities.end() && models->is_array() ? models->size() : 0;
}

::taskengine::ClientMessage registerMessage(const std::string& name, const std::string& address,
                                            const std::string& capabilitiesJSON,
                                            const std::vector<std::string>& tags,
                                            const std::string& authToken) {
  ::taskengine::ClientMessage msg;
  // The trailing underscore is protobuf's, because register is a C++ keyword.
  auto* reg = msg.mutable_register_();
  reg->set_name(name);
  reg->set_address(address);
  reg->set_capabilities(capabilitiesJSON);
  for (const auto& tag : tags) reg->add_tags(tag);
  reg->set_auth_token(authToken);
  return msg;
}

}  // namespace

// Blocks the caller until the engine answers or the wait fails. proveStream also calls it, with
// the details stored here, to register each new stream during a reconnection.
Result<RegisterResponse> PersistentGRPCClient::Register(const std::string& name,
                                                        const std::string& address,
                                                        const base::JSON& capabilities,
                                                        const std::vector<std::string>& tags) {
  {
    // The details are stored before the send, so that a reconnection set off by a failed send can
    // copy them and register the new stream. The lock ends with this block because
    // claimReconnection, reached from that same failure, takes mu_ itself.
    std::lock_guard lock(mu_);
    if (refusal_) return std::unexpected(*refusal_);
    if (!stream_) return std::unexpected(Error("stream not started"));
    registrationData_ = RegistrationData{name, address, capabilities, tags};
  }
  auto capabilitiesJSON = base::MarshalJSON(capabilities);
  if (!capabilitiesJSON) {
    return std::unexpected(
        base::Errorf("failed to marshal capabilities: {}", capabilitiesJSON.error()));
  }
  logRegistration(name, *capabilitiesJSON, capabilities);
  // What this registration advertises; /readyz needs at least one model.
  metrics::Global().SetAdvertisedModels(advertisedModels(capabilities));
  auto sent = sendRegistration(registerMessage(name, address, *capabilitiesJSON, tags, authToken_));
  if (!sent) return std::unexpected(sent.error());
  return awaitRegistration();
}

// Sends the register message; after a network failure, once more on the
// stream that the reconnection leaves.
Result<void> PersistentGRPCClient::sendRegistration(const ::taskengine::ClientMessage& msg) {
  StreamPtr current = currentStream();
  auto sent = sendMessage(current, msg);
  if (sent) return base::Ok();
  if (auto r = refused()) return std::unexpected(*r);  // the stream went with the refusal
  if (!isNetworkError(sent.error().Message())) {
    return std::unexpected(base::Errorf("failed to send register message: {}", sent.error()));
  }
  base::LogWarnf("Network error during registration, will retry after reconnection");
  // Replaces the stream only if it is still the installed one. When Register runs inside
  // proveStream, reconnecting_ is already set, so this returns at once instead of starting a
  // second reconnection within the first.
  reconnectCurrent(current);
  pause(timings_.registerRetryPause);
  // Checked before the stream, so that a refusal that arrived meanwhile is reported as such and
  // not as a missing stream.
  if (auto r = refused()) return std::unexpected(*r);
  // Fetched anew, since a reconnection puts another handle in stream_ and the one tried first
  // belongs to the failed call.
  current = currentStream();
  if (!current) return std::unexpected(Error("stream not available after reconnection"));
  sent = sendMessage(current, msg);
  if (!sent) {
    return std::unexpected(
        base::Errorf("failed to send register message after retry: {}", sent.error()));
  }
  return base::Ok();
}

// Waits for the first of: the engine's answer, a fatal receive error, the
// registration time-out, or the client's close.
Result<RegisterResponse> PersistentGRPCClient::awaitRegistration() {
  // Each handler below fills this, and the dereference after the select relies on it.
  std::optional<Result<RegisterResponse>> outcome;
  base::Select()
      .Recv<RegisterResponse>(registerChan_,
                              [&](std::optional<RegisterResponse> resp) {
                                // handleServerMessage stores a parsable client ID before it queues
                                // the response, so the ID is in place by the time registered_
                                // turns true.
                                std::lock_guard lock(mu_);
                                registered_ = true;
                                outcome = *resp;
                              })
      .Recv<Error>(errorChan_,
                   [&](std::optional<Error> err) {
                     // receiveLoop sends refusals and errors it does not reconnect for to this
                     // channel. A lost connection goes to reconnectCurrent instead, so without an
                     // answer in time it shows up here as a time-out.
                     base::LogWarnf("Registration error received: {}", *err);
                     outcome = std::unexpected(*err);
                   })
      .After(registrationTimeout_,
             [&] {
               base::LogWarnf(
                   "Registration timeout after {} - stream may still be establishing connection",
                   registrationTimeout_);
               // A stream still installed means the engine stayed silent; claimReconnection
               // empties stream_, so none here means the connection was lost and is not yet
               // replaced.
               if (currentStream()) {
                 outcome = std::unexpected(
                     base::Errorf("registration timeout after {} - task-engine may be overloaded",
                                  registrationTimeout_));
               } else {
                 outcome = std::unexpected(Error("registration timeout: stream not active"));
               }
             })
      .Done(ctx_, [&] { outcome = std::unexpected(Error("client stopped")); })
      .Done(refusedCtx_,
            [&] {
              auto r = refused();
              base::LogWarnf("Registration error received: {}", *r);
              outcome = std::unexpected(*r);
            })
      .Wait();
  // The outer optional is known to be filled, so this tests the inner result. The metric holds
  // until claimReconnection sets it back to false on giving up the stream.
  if (*outcome) {
    metrics::Global().SetRegistered(true);
    base::LogInfof("Registration successful: client ID={}, name={}, status={}", (*outcome)->ID,
                   (*outcome)->Name, (*outcome)->Status);
  }
  return *outcome;
}

}  // namespace vantor::taskengineclient
