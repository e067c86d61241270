#pragma once

// The node's attempts to reach its engine at start-up are nested: each build
// of the worker (3) connects the engine client (5 times), each of which opens
// the stream (3 times). Every layer keeps its own line, at debug; what an
// operator reads is one line per failed attempt, numbered over the whole
// start-up, logged by the layer that is about to wait before the next one.

#include "base/duration.h"
#include "base/error.h"

namespace vantor::taskengineclient {

// Logs "Task engine not reachable (start-up attempt <n>): <err>; trying again
// in <wait>", n counting every such line of the process from 1.
void LogStartAttemptFailed(const base::Error& err, base::Duration wait);

}  // namespace vantor::taskengineclient
