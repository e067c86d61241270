#pragma once

// The rules that sort failures of the engine connection by their error text.
// Errors keep their causes' texts as they travel up ("failed to create client
// stream: rpc error: code = Unavailable desc = ..."), so a text test works at
// every layer. Each rule below names its exact texts and how case is treated;
// "ignoring case" means both texts are compared after base::LowerCase.

#include <string_view>

namespace vantor::taskengineclient {

// Whether `text` contains `pattern`, ignoring case.
bool containsIgnoreCase(std::string_view text, std::string_view pattern);

// A send or receive failure worth a reconnection of the stream. True when the
// message contains, ignoring case, any of: "connection refused",
// "sendmsg called after closesend", "code = canceled", "rst_stream",
// "received goaway", "connection reset", "connection closed", "broken pipe",
// "no route to host", "network is unreachable", "timeout",
// "context deadline exceeded", "transport is closing",
// "connection reset by peer".
bool isNetworkError(std::string_view message);

// A failure to open the stream (PersistentGRPCClient::Start) worth another
// attempt: the message contains, ignoring case, "connection refused",
// "unavailable" or "connection error".
bool isStreamStartRetryable(std::string_view message);

// A failed stream start that means the engine is not up yet, so the engine
// connection tries again with a fresh client: the message contains, ignoring
// case, "connection refused", "unavailable", "connection error",
// "no such host", "lookup" or "dial tcp".
bool isEngineNotReady(std::string_view message);

// A failure to build the worker that the entry point tries again: every text
// of isEngineNotReady, and "not ready" (ignoring case). The engine
// connection's final error "... (task engine may not be ready): <error>"
// counts through its cause, not through its own words.
bool isWorkerCreateRetryable(std::string_view message);

// A fatal receive error that only says the stream ended, so GetTask reports
// no task instead of an error. The message is exactly "EOF",
// "stream receive error: EOF" or
// "rpc error: code = Unavailable desc = error reading from server: EOF".
bool isStreamEOF(std::string_view message);

// A GetTask failure after which the core only pauses, since the engine client
// reconnects by itself: every exact text of isStreamEOF, and exactly
// "stream receive error: rpc error: code = Unavailable desc = error reading
// from server: EOF".
bool isStreamLost(std::string_view message);

// Any other GetTask failure that the core waits out instead of reporting: the
// message contains, ignoring case, "connection", "network" or "unavailable".
bool isTransientGetTaskError(std::string_view message);

// A registration failure worth another attempt: the message contains
// "timeout", "overloaded" or "unavailable", compared case-sensitively (gRPC's
// "code = Unavailable" alone does not count).
bool isTransientRegistrationError(std::string_view message);

// The engine refused the node itself (a bad or revoked token): a gRPC status
// of Unauthenticated or PermissionDenied, seen in the message as
// "code = Unauthenticated" or "code = PermissionDenied" (case-sensitive, as
// gRPC writes them). Trying again cannot help, so the node ends.
bool isEngineRefusal(std::string_view message);

}  // namespace vantor::taskengineclient
