/*
 * Builds each option as a closure that overwrites one part of the construction configuration.
 * Since the options are applied in order, a later one wins: WithTimings placed after
 * WithConnectWait replaces the connect wait as well.
 */
#include "taskengineclient/persistent_options.h"

#include <utility>

namespace vantor::taskengineclient {

PersistentClientOption WithOnHeartbeatResponse(OnHeartbeatResponse callback) {
  return [callback = std::move(callback)](persistentClientConfig& c) {
    c.onHeartbeatResponse = callback;
  };
}

PersistentClientOption WithRegistrationTimeout(base::Duration timeout) {
  return [timeout](persistentClientConfig& c) { c.registrationTimeout = timeout; };
}

PersistentClientOption WithTimings(PersistentClientTimings timings) {
  return [timings](persistentClientConfig& c) { c.timings = timings; };
}

PersistentClientOption WithConnectWait(base::Duration wait) {
  return [wait](persistentClientConfig& c) { c.timings.connectWait = wait; };
}

}  // namespace vantor::taskengineclient
