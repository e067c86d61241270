/*
 * Pins down how error texts are sorted into classes such as network failure, retryable start or
 * engine refusal. Most tests hand one predicate and a table of texts to a shared helper; the
 * stream-end test loops itself because it checks two predicates per text. The predicates see only
 * the text, so a changed wording can move an error into another class. One text may belong to
 * several classes or be left out of one: "code = Unavailable desc = failed to connect" counts as
 * engine not ready and as a stream-start retry, but not as a network error.
 */
#include "taskengineclient/network_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor::taskengineclient {
namespace {

struct Case {
  std::string text;
  bool want;
};

// Runs `rule` over every case and reports the texts it gets wrong.
template <class Rule>
void ExpectRule(Rule rule, const std::vector<Case>& cases) {
  // EXPECT keeps the loop going after a wrong verdict, so one run reports the whole table. The
  // quotes make leading and trailing blanks in a failing text visible.
  for (const auto& c : cases) EXPECT_EQ(rule(c.text), c.want) << '"' << c.text << '"';
}

// The pattern may sit anywhere in the text, as in "something TIMEOUT something". The Unavailable
// code alone is not enough: with "transport is closing" the text matches, with "failed to connect"
// it does not.
TEST(NetworkErrorTest, ClassifiesByPatternIgnoringCase) {
  ExpectRule(isNetworkError,
             {
                 {"rpc error: code = Unavailable desc = transport is closing", true},
                 {"dial tcp 127.0.0.1:9091: CONNECTION REFUSED", true},
                 {"read: Connection reset by peer", true},
                 {"something TIMEOUT something", true},
                 {"context deadline exceeded", true},
                 {"rpc error: code = Canceled desc = Cancelled", true},
                 {"rpc error: code = Internal desc = SendMsg called after CloseSend", true},
                 {"stream terminated by RST_STREAM with error code: 2", true},
                 {"http2: Received GOAWAY", true},
                 {"write: broken pipe", true},
                 {"connect: No route to host", true},
                 {"connect: network is unreachable", true},
                 {"use of closed network connection: connection closed", true},
                 {"rpc error: code = InvalidArgument desc = bad request", false},
                 {"EOF", false},
                 {"stream not available", false},
                 {"rpc error: code = Unavailable desc = failed to connect", false},
             });
  // The capital takes two bytes in UTF-8 and its lower-case form one, so folding can change the
  // length of the text. A fold limited to ASCII letters would fail here.
  EXPECT_TRUE(containsIgnoreCase("TİMEOUT", "timeout"));  // U+0130 lower-cases to i
  EXPECT_TRUE(containsIgnoreCase("timeout", "TIMEOUT"));  // the pattern is folded too
  // A three-byte character ahead of the pattern must not keep the search from finding "timeout"
  // behind it.
  EXPECT_TRUE(isNetworkError("read \xE2\x84\xAA timeout"));
}

// Narrower than the engine-not-ready rule below: "no such host" is false here and true there.
TEST(NetworkErrorTest, StreamStartRetriesOnlyItsThreeTextsIgnoringCase) {
  ExpectRule(isStreamStartRetryable,
             {
                 {"rpc error: code = Unavailable desc = failed to connect", true},
                 {"dial: Connection Refused", true},
                 {"transport: CONNECTION ERROR while dialing", true},
                 {"lookup engine.local: no such host", false},
                 {"rpc error: code = Unauthenticated desc = bad token", false},
                 {"client stopped", false},
             });
}

// Name lookup and dialling failures count here, but an exceeded deadline does not, although
// isNetworkError accepts "context deadline exceeded".
TEST(NetworkErrorTest, EngineNotReadyTextsIgnoreCase) {
  ExpectRule(isEngineNotReady,
             {
                 {"rpc error: code = Unavailable desc = failed to connect", true},
                 {"dial tcp 10.0.0.1:9090: Connection Refused", true},
                 {"connection error: desc = transport", true},
                 {"lookup engine on 127.0.0.11:53: no such host", true},
                 {"LOOKUP engine.local failed", true},
                 {"Dial TCP 127.0.0.1:1", true},
                 {"rpc error: code = PermissionDenied desc = invalid token", false},
                 {"engine not ready", false},  // the entry point's extra text
                 {"rpc error: code = DeadlineExceeded desc = Deadline Exceeded", false},
             });
}

// The long wrapper text says "may not be ready", which must not pass for "not ready". Wrapped
// around "x" it is therefore false, and wrapped around an Unavailable error it is true because of
// the inner cause.
TEST(NetworkErrorTest, WorkerCreationRetriesEngineNotReadyTextsAndNotReady) {
  ExpectRule(isWorkerCreateRetryable,
             {
                 {"dial: Connection Refused", true},
                 {"rpc error: code = UNAVAILABLE desc = x", true},
                 {"transport: Connection Error while dialing", true},
                 {"engine Not Ready", true},
                 {"dns: No Such Host", true},
                 {"LOOKUP engine.local failed", true},
                 {"Dial TCP 127.0.0.1:1", true},
                 {"failed to start persistent stream after 5 attempts (task engine may not be "
                  "ready): failed to create client stream: rpc error: code = Unavailable desc = x",
                  true},
                 {"failed to start persistent stream after 5 attempts (task engine may not be "
                  "ready): x",
                  false},
                 {"rpc error: code = Unauthenticated desc = bad token", false},
                 {"connection reset by peer", false},
                 {"notready", false},
             });
}

// Whole texts are compared, without trimming or case folding: "EOF " and "eof" both fail. The two
// rules differ in one row, where the prefix stands before the Unavailable text; that counts as
// lost but not as EOF.
TEST(NetworkErrorTest, StreamEndTextsMatchExactly) {
  const std::string unavailableEOF =
      "rpc error: code = Unavailable desc = error reading from server: EOF";
  struct EndCase {
    std::string text;
    bool eof;   // isStreamEOF: GetTask reports no task
    bool lost;  // isStreamLost: the core only pauses
  } cases[] = {
      {"EOF", true, true},
      {"stream receive error: EOF", true, true},
      {unavailableEOF, true, true},
      {"stream receive error: " + unavailableEOF, false, true},
      {"EOF ", false, false},
      {"eof", false, false},
      {"unexpected EOF", false, false},
      {"stream receive error: rpc error: code = Internal desc = x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isStreamEOF(c.text), c.eof) << '"' << c.text << '"';
    EXPECT_EQ(isStreamLost(c.text), c.lost) << '"' << c.text << '"';
  }
}

// A stopped client and a plain EOF are not transient here; the EOF is covered by the stream-end
// rules above.
TEST(NetworkErrorTest, TransientGetTaskTextsIgnoreCase) {
  ExpectRule(isTransientGetTaskError,
             {
                 {"read: Network is down", true},
                 {"rpc error: code = Unavailable desc = transport is closing", true},
                 {"CONNECTION reset", true},
                 {"client stopped", false},
                 {"EOF", false},
                 {"failed to get task status: rpc error: code = NotFound desc = x", false},
             });
}

// Case decides: the capital in gRPC's "code = Unavailable" keeps that text out, while "engine
// unavailable" matches. The fourth row has the form Register returns when its own wait runs out.
TEST(NetworkErrorTest, TransientRegistrationTextsAreCaseSensitive) {
  ExpectRule(isTransientRegistrationError,
             {
                 {"register timeout", true},
                 {"engine overloaded", true},
                 {"engine unavailable", true},
                 {"registration timeout after 30s - task-engine may be overloaded", true},
                 {"rpc error: code = Unavailable desc = x", false},
                 {"Timeout", false},
                 {"OVERLOADED", false},
                 {"rpc error: code = Unauthenticated desc = bad token", false},
             });
}

// The code has to appear as gRPC spells it, after "code = ". The word in the description alone, or
// the code in lower case, is no refusal; a prefix before "rpc error" does no harm.
TEST(NetworkErrorTest, EngineRefusalIsUnauthenticatedOrPermissionDenied) {
  ExpectRule(isEngineRefusal,
             {
                 {"rpc error: code = Unauthenticated desc = invalid token", true},
                 {"stream receive error: rpc error: code = PermissionDenied desc = revoked", true},
                 {"rpc error: code = Unavailable desc = unauthenticated peer", false},
                 {"rpc error: code = Internal desc = code = unauthenticated", false},
                 {"registration timeout after 30s - task-engine may be overloaded", false},
             });
}

}  // namespace
}  // namespace vantor::taskengineclient
