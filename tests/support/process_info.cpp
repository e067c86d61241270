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

}  // namespace

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      names.push_back(readComm(std::string("/proc/self/task/") + e->d_name + "/comm"));
    }
    closedir(d);
  }
  return names;
}

long VoluntarySwitchesOf(const std::string& name) {
  long total = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + e->d_name;
      if (readComm(task + "/comm") != name) continue;
      if (FILE* f = fopen((task + "/status").c_str(), "r")) {
        char line[128];
        long n = 0;
        while (fgets(line, sizeof line, f)) {
          if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) total += n;
        }
        fclose(f);
      }
    }
    closedir(d);
  }
  return total;
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
  }
  return n;
}

int OwnThreadCount() {
  const std::string own = readComm("/proc/self/comm");
  int n = 0;
  for (const auto& name : ThreadNames()) n += name == own ? 1 : 0;
  return n;
}

}  // namespace vantor::testing
