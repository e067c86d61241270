// vantor-demo: sends one of each kind of request through the development
// engine's front door and shows what comes back: a streamed chat whose text is
// printed as it arrives, a chat answered in one piece, a text completion and
// an embedding, each with the time it took; then one streamed chat for each
// further model given with --stream (a model another back-end of the node
// serves).
//
//   vantor-demo --url http://127.0.0.1:8080 --model llama3 [--stream other-model ...]
//
// Exits 0 when every request succeeded, 1 otherwise.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "httpclient/client.h"

namespace {

using vantor::base::JSON;
using Clock = std::chrono::steady_clock;

// Each default stays in force when its flag is absent, so the program runs with no arguments;
// streamed is then empty and just the one default model gets a streamed chat.
struct Options {
  std::string url = "http://127.0.0.1:8080";
  std::string model = "llama3";
  std::string prompt = "Tell me about the sea.";
  std::vector<std::string> streamed{};
};

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A body that cannot be turned into JSON text goes out as "{}", so the request is still sent and
// the problem shows up as the server's answer.
vantor::httpclient::Request post(const std::string& url, const JSON& body) {
  auto text = vantor::base::MarshalJSON(body);
  vantor::httpclient::Request request;
  request.Method = "POST";
  request.URL = url;
  request.Body = text ? *text : "{}";
  request.Header = {{"Content-Type", "application/json"}};
  request.Ctx = vantor::base::Context::Background();
  return request;
}

// Sends a request answered in one piece; returns its JSON body or prints why not.
std::optional<JSON> call(const vantor::httpclient::Client& client, const std::string& url,
                         const JSON& body) {
  auto response = client.Do(post(url, body));
  if (!response) {
    fmt::print(stderr, "request to {} failed: {}\n", url, response.error().Message());
    return std::nullopt;
  }
  // Parsed before the status is looked at, because both are needed for success: a 200 whose body
  // is not JSON is reported just like an error status, with the raw body printed for diagnosis.
  auto parsed = vantor::base::ParseJSON(response->Body);
  if (response->StatusCode != 200 || !parsed) {
    fmt::print(stderr, "{} answered {}: {}\n", url, response->StatusCode, response->Body);
    return std::nullopt;
  }
  return *parsed;
}

// Reads the answer as server-sent events and prints each piece of text at once. It succeeds only
// if the closing [DONE] event came and at least one non-empty piece was printed.
bool streamedChat(const vantor::httpclient::Client& client, const Options& o,
                  const std::string& model) {
  fmt::print("== streamed chat ({}): {}\n", model, o.prompt);
  const auto start = Clock::now();
  JSON body = {{"model", model},
               {"stream", true},
               {"messages", JSON::array({{{"role", "user"}, {"content", o.prompt}}})}};
  auto response = client.Stream(post(o.url + "/v1/chat/completions", body));
  if (!response) {
    fmt::print(stderr, "streamed chat failed: {}\n", response.error().Message());
    return false;
  }
  // The first star unwraps the result and the second the handle inside it; response has to outlive
  // this reference.
  auto& stream = **response;
  if (stream.StatusCode() != 200) {
    // An error answer is no event stream, so its body is read whole and shown; if that read fails
    // too, the message ends after the status.
    auto rest = stream.ReadAll();
    fmt::print(stderr, "streamed chat answered {}: {}\n", stream.StatusCode(),
               rest ? rest->c_str() : "");
    return false;
  }
  // Bytes received but not yet cut into events. Reads do not follow event borders: after one read
  // ends in the middle of an event, the tail waits here until a later read brings the blank line.
  std::string pending;
  bool done = false;
  int pieces = 0;
  // Negative means that no text has come yet; if none ever does, the closing line prints -1.0 ms.
  double firstPiece = -1;
  char buffer[4096];
  while (!done) {
    auto n = stream.Read(buffer, sizeof buffer);
    if (!n) {
      fmt::print(stderr, "\nstreamed chat broke off: {}\n", n.error().Message());
      return false;
    }
    // Zero bytes mean the stream ended. Without an earlier [DONE], done is still false and the
    // chat counts as failed, even if text was printed.
    if (*n == 0) break;
    pending.append(buffer, *n);
    // One read can complete several events, so this loop empties pending of whole ones before the
    // next read. With "data: a\n\ndata: b\n\nda" it handles two events and leaves "da".
    for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
      std::string event = pending.substr(0, end);
      pending.erase(0, end + 2);
      // Events of another kind, such as comment lines that keep the connection alive, carry no
      // text for this demo.
      if (!event.starts_with("data: ")) continue;
      // Skips the six characters of "data: ". The view points into event, so it must not be used
      // past this turn of the loop.
      std::string_view data = std::string_view(event).substr(6);
      if (data == "[DONE]") {
        done = true;
        // Leaves just the inner loop; done then ends the outer one without another read, which
        // could otherwise wait on a connection that stays open.
        break;
      }
      auto chunk = vantor::base::ParseJSON(data);
      if (!chunk) continue;
      // An error can arrive after the 200 status was sent, so it has to be looked for inside the
      // stream as well.
      if (chunk->contains("error")) {
        fmt::print(stderr, "\nstreamed chat failed: {}\n", data);
        return false;
      }
      // Stays null for chunks without a first choice or a delta, which are passed over rather than
      // taken as failures.
      const JSON* delta = nullptr;
      if (auto c = chunk->find("choices"); c != chunk->end() && c->is_array() && !c->empty()) {
        if (auto d = (*c)[0].find("delta"); d != (*c)[0].end()) delta = &*d;
      }
      if (delta && delta->contains("content") && (*delta)["content"].is_string()) {
        const auto text = (*delta)["content"].get<std::string>();
        // Empty content is not counted, so that it neither sets the time to the first piece nor
        // makes an answer without text look successful.
        if (!text.empty()) {
          if (firstPiece < 0) firstPiece = millisSince(start);
          ++pieces;
          std::fputs(text.c_str(), stdout);
          // Without the flush, stdout could hold back text that has no newline, and the pieces
          // would not appear as they arrive.
          std::fflush(stdout);
        }
      }
    }
  }
  fmt::print("\n-- {} pieces, first after {:.1f} ms, whole answer in {:.1f} ms\n\n", pieces,
             firstPiece, millisSince(start));
  return done && pieces > 0;
}

bool plainChat(const vantor::httpclient::Client& client, const Options& o) {
  fmt::print("== chat ({}): {}\n", o.model, o.prompt);
  const auto start = Clock::now();
  auto answer = call(
      client, o.url + "/v1/chat/completions",
      {{"model", o.model}, {"messages", JSON::array({{{"role", "user"}, {"content", o.prompt}}})}});
  if (!answer) return false;
  // The pointer lookup falls back to an empty string when the path is missing, which the return
  // below turns into a failure.
  std::string text = answer->value("/choices/0/message/content"_json_pointer, std::string());
  fmt::print("{}\n-- {:.1f} ms\n\n", text, millisSince(start));
  return !text.empty();
}

bool completion(const vantor::httpclient::Client& client, const Options& o) {
  fmt::print("== completion ({}): {}\n", o.model, o.prompt);
  const auto start = Clock::now();
  auto answer = call(client, o.url + "/v1/completions", {{"model", o.model}, {"prompt", o.prompt}});
  if (!answer) return false;
  std::string text = answer->value("/choices/0/text"_json_pointer, std::string());
  fmt::print("{}\n-- {:.1f} ms\n\n", text, millisSince(start));
  return !text.empty();
}

bool embedding(const vantor::httpclient::Client& client, const Options& o) {
  fmt::print("== embedding ({}): {}\n", o.model, o.prompt);
  const auto start = Clock::now();
  auto answer = call(client, o.url + "/v1/embeddings", {{"model", o.model}, {"input", o.prompt}});
  if (!answer) return false;
  JSON vector = answer->value("/data/0/embedding"_json_pointer, JSON::array());
  std::string head;
  // Shows at most the first four numbers; a vector of 768 prints its length, four values and an
  // ellipsis.
  for (size_t i = 0; i < vector.size() && i < 4; ++i) {
    head += (i ? ", " : "") + vector[i].dump();
  }
  fmt::print("{} numbers: [{}{}]\n-- {:.1f} ms\n\n", vector.size(), head,
             vector.size() > 4 ? ", ..." : "", millisSince(start));
  return !vector.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the following argument and moves i past it, so that it is not read as a flag itself. A
    // flag at the very end leaves out unchanged.
    auto value = [&](std::string& out) {
      if (i + 1 < argc) out = argv[++i];
    };
    if (arg == "--url") {
      value(o.url);
    } else if (arg == "--model") {
      value(o.model);
    } else if (arg == "--prompt") {
      value(o.prompt);
    } else if (arg == "--stream") {
      std::string model;
      value(model);
      o.streamed.push_back(model);
    } else {
      fmt::print(stderr,
                 "usage: vantor-demo [--url http://127.0.0.1:8080] [--model llama3] "
                 "[--prompt text] [--stream model]...\n");
      // Wrong usage ends with 2, before any request is sent, and so differs from the 1 for failed
      // requests.
      return arg == "--help" ? 0 : 2;
    }
  }
  vantor::httpclient::Client client(vantor::httpclient::ClientOptions{
      .Timeout = std::chrono::seconds(120), .DisableKeepAlives = false});
  bool ok = streamedChat(client, o, o.model);
  // The call stands to the left of && so that it runs even after an earlier failure; with ok
  // first, one failed request would skip the rest.
  ok = plainChat(client, o) && ok;
  ok = completion(client, o) && ok;
  ok = embedding(client, o) && ok;
  for (const auto& model : o.streamed) ok = streamedChat(client, o, model) && ok;
  fmt::print("{}\n", ok ? "all requests succeeded" : "some requests failed");
  return ok ? 0 : 1;
}
