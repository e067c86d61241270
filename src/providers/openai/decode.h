#pragma once

// Reading the answers of the chat-completions interface, for this client and
// for the clients of services that speak it with a message record of their
// own: each passes the reader of its message record.
//
//   Result<void> readMessage(const JSON& v, std::string_view key, Message& out);
//   auto chunk = openai::decodeResponse<BasicChatResponse<Message>>(text, "ChatResponse",
//                                                                   readMessage);
//
// Reading follows common/records.h: unknown members are ignored, a null value
// leaves the field as it is, and a known member of another kind fails the
// whole record with the "json: cannot unmarshal ..." text.

#include <concepts>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "providers/common/records.h"
#include "providers/openai/types.h"

namespace vantor::providers::openai {

// Reads the message record held by `v`, the member `key` of a choice ("message"
// or "delta"), into `out`.
template <class Read, class M>
concept MessageReader = requires(const Read& read, const base::JSON& v, M& out) {
  { read(v, std::string_view(), out) } -> std::same_as<base::Result<void>>;
};

// The "usage" member of `obj`; absent or null leaves `out` as it is.
base::Result<void> readUsage(const base::JSON& obj, std::optional<Usage>& out);
base::Result<void> readUsage(const base::JSON& obj, Usage& out);

// Appends the "choices" of `obj` to `out`, each "message" and "delta" read by
// `readMessage`; a null choice is an empty one.
template <class M, MessageReader<M> Read>
base::Result<void> readChoices(const base::JSON& obj, const Read& readMessage,
                               std::vector<BasicChoice<M>>& out) {
  const base::JSON* v = common::member(obj, "choices");
  if (v == nullptr) return base::Ok();
  if (!v->is_array()) {
    return std::unexpected(base::UnmarshalFieldError(*v, "choices", "[]Choice"));
  }
  for (const base::JSON& item : *v) {
    BasicChoice<M> c;
    if (!item.is_null()) {
      if (!item.is_object()) {
        return std::unexpected(base::UnmarshalFieldError(item, "choices", "Choice"));
      }
      auto ok = common::all({common::readInt64(item, "index", c.Index),
                             common::readString(item, "finish_reason", c.FinishReason)});
      if (!ok) return ok;
      if (const base::JSON* m = common::member(item, "message")) {
        if (auto r = readMessage(*m, "message", c.Message); !r) return r;
      }
      if (const base::JSON* d = common::member(item, "delta")) {
        c.Delta.emplace();
        if (auto r = readMessage(*d, "delta", *c.Delta); !r) return r;
      }
    }
    out.push_back(std::move(c));
  }
  return base::Ok();
}

// An answer or a stream chunk (a BasicChatResponse) from its JSON text;
// `record` names it in the error for a value that is not an object.
template <class Response, class Read>
base::Result<Response> decodeResponse(std::string_view text, std::string_view record,
                                      const Read& readMessage) {
  auto v = common::parseRecord(text, record);
  if (!v) return std::unexpected(v.error());
  Response r;
  auto ok =
      common::all({common::readString(*v, "id", r.ID), common::readString(*v, "model", r.Model),
                   readChoices(*v, readMessage, r.Choices), readUsage(*v, r.Usage)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

}  // namespace vantor::providers::openai
