#include "protocol/socket_tuning.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <grpc/grpc.h>
#include <grpc/support/sync.h>

// gRPC sets socket options through a "socket mutator" channel argument.
// ChannelArguments::SetSocketMutator is public, but the mutator's type and
// its helper functions live in a header that libgrpc-dev does not install, so
// they are declared here as libgrpc 1.51 defines and exports them
// (src/core/lib/iomgr/socket_mutator.h, C++ linkage).
typedef enum {
  GRPC_FD_CLIENT_CONNECTION_USAGE,
  GRPC_FD_SERVER_LISTENER_USAGE,
  GRPC_FD_SERVER_CONNECTION_USAGE,
} grpc_fd_usage;

typedef struct {
  int fd;
  grpc_fd_usage usage;
} grpc_mutate_socket_info;

struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator);
};

struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};

void grpc_socket_mutator_init(grpc_socket_mutator* mutator,
                              const grpc_socket_mutator_vtable* vtable);
grpc_socket_mutator* grpc_socket_mutator_ref(grpc_socket_mutator* mutator);

namespace vantor::protocol {

namespace {

bool tuneSocket(int fd, grpc_socket_mutator* /*mutator*/) {
  // A failure (a local socket has no TCP options) leaves the socket as it
  // is: returning false would make gRPC refuse the connection.
  const int limit = kUnsentLimit;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
  return true;
}

int sameMutator(grpc_socket_mutator* a, grpc_socket_mutator* b) {
  return a == b ? 0 : (a < b ? -1 : 1);
}

// The mutator lives as long as the process: nothing to free.
void keepMutator(grpc_socket_mutator* /*mutator*/) {}

constexpr grpc_socket_mutator_vtable kTuningVtable{tuneSocket, sameMutator, keepMutator, nullptr};

grpc_socket_mutator* tuningMutator() {
  static grpc_socket_mutator* const mutator = [] {
    static grpc_socket_mutator m;
    grpc_socket_mutator_init(&m, &kTuningVtable);
    return &m;
  }();
  return mutator;
}

}  // namespace

void AddSocketTuning(grpc::ChannelArguments& args) {
  // The channel arguments take over one reference and drop it when they go.
  args.SetSocketMutator(grpc_socket_mutator_ref(tuningMutator()));
}

}  // namespace vantor::protocol
