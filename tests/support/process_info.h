#pragma once

#include <string>
#include <vector>

namespace vantor::testing {

// The names of this process's threads (from /proc/self/task/*/comm), without
// the trailing line feed.
std::vector<std::string> ThreadNames();

// How many threads this process has.
int ThreadCount();

// How often the threads of this process named `name` have gone to sleep so
// far (the sum of their voluntary context switches): each time one of them
// waited and was woken.
long VoluntarySwitchesOf(const std::string& name);

// Threads started by this program's own code: gRPC names the threads of its
// pools ("event_engine", "grpc_global_tim"...), which come and go as gRPC
// sees fit, while a std::thread keeps the name of the thread that made it.
int OwnThreadCount();

}  // namespace vantor::testing
