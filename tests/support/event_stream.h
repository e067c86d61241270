#pragma once

// The event streams of the fake chat servers: an answer written event by
// event as the test releases them.

#include <httplib.h>

#include <string>

#include "base/channel.h"

namespace vantor::testing {

// Ends the response without its terminating chunk: the connection is cut.
constexpr char kCutConnection[] = "<cut>";

// Answers with a "text/event-stream" body whose events are what the test
// puts on `events`, each written as soon as it is there: closing the channel
// ends the body, and kCutConnection cuts the connection instead.
inline void StreamEvents(httplib::Response& res, base::ChannelPtr<std::string> events) {
  res.set_chunked_content_provider("text/event-stream", [events](size_t, httplib::DataSink& sink) {
    auto event = events->Recv();
    if (!event) {
      sink.done();
      return true;
    }
    if (*event == kCutConnection) return false;
    return sink.write(event->data(), event->size());
  });
}

}  // namespace vantor::testing
