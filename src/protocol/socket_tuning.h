#pragma once

// Socket options of every engine connection.
//
// The node streams each answer to the engine as chunks that each hold the
// whole text so far, so a newer chunk makes every older one that has not
// left yet worthless. Bytes the kernel holds in a socket's send buffer can no
// longer be replaced: on a slow uplink Linux grows that buffer to megabytes,
// seconds of the link's time, and every chunk waits behind it. Capping the
// unsent part of the buffer (TCP_NOTSENT_LOWAT) keeps the queue in the node,
// where a newer chunk can still take an older one's place; bytes already in
// flight are not limited, so a fast link is used as fully as before.

#include <grpcpp/support/channel_arguments.h>

namespace vantor::protocol {

// The most bytes an engine connection's socket holds that the kernel has not
// sent yet: at 2 MB/s a queue of about 60 ms.
inline constexpr int kUnsentLimit = 128 * 1024;

// Applies the socket options to every connection of a channel made with
// `args` (TCP only; a local socket is left as it is).
void AddSocketTuning(grpc::ChannelArguments& args);

}  // namespace vantor::protocol
