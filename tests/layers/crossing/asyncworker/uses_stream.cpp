// A file of the worker core that reaches up into the inference worker: the
// layer check must name this line.
#include "base/error.h"
#include "taskengineclient/engine_client.h"
#include "worker/worker.h"
