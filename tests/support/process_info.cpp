#include "support/process_info.h"

#include <dirent.h>

#include <cstdio>

namespace vantor::testing {
namespace {

std::string readComm(const std::string& path) {
  std::string name;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[64] = {0};
    if (fgets(buf, sizeof buf, f)) name = buf;
    fclose(f);
  }
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Calls `visit` with the /proc directory of each thread of this process.
template <class Visit>
void forEachThread(const Visit& visit) {
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') visit(std::string("/proc/self/task/") + e->d_name);
    }
    closedir(d);
  }
}

}  // namespace

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  forEachThread([&](const std::string& task) { names.push_back(readComm(task + "/comm")); });
  return names;
}

long VoluntarySwitchesOf(const std::string& name) {
  long total = 0;
  forEachThread([&](const std::string& task) {
    if (readComm(task + "/comm") != name) return;
    if (FILE* f = fopen((task + "/status").c_str(), "r")) {
      char line[128];
      long n = 0;
      while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) total += n;
      }
      fclose(f);
    }
  });
  return total;
}

int ThreadCount() {
  int n = 0;
  forEachThread([&](const std::string&) { ++n; });
  return n;
}

int OwnThreadCount() {
  const std::string own = readComm("/proc/self/comm");
  int n = 0;
  for (const auto& name : ThreadNames()) n += name == own ? 1 : 0;
  return n;
}

}  // namespace vantor::testing
