#include "metrics/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vantor::metrics {
namespace {

namespace fs = std::filesystem;

// A /proc of its own: self/stat with the given fields after the name, and,
// when given, /stat with its btime line and `fds` entries in self/fd.
class FakeProc {
 public:
  FakeProc(const std::string& name, const std::string& statLine,
           std::optional<std::string> btime = std::nullopt, int fds = 0)
      : root_(fs::path(::testing::TempDir()) /
              ("fake-proc-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "self" / "fd");
    std::ofstream(root_ / "self" / "stat") << "4242 (" << name << ") " << statLine << "\n";
    if (btime)
      std::ofstream(root_ / "stat") << "cpu  1 2 3 4\nbtime " << *btime << "\nprocesses 9\n";
    for (int i = 0; i < fds; ++i) std::ofstream(root_ / "self" / "fd" / std::to_string(i));
  }
  ~FakeProc() { fs::remove_all(root_); }
  const fs::path& Root() const { return root_; }

 private:
  static inline int next_ = 0;
  fs::path root_;
};

// Fields 3 to 24 of a stat line: utime (14) 250 ticks, stime (15) 150,
// starttime (22) 12345, rss (24) 1000 pages.
constexpr const char* kStatFields =
    "S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 7 0 12345 1000000 1000 "
    "18446744073709551615";

const double kTicks = static_cast<double>(::sysconf(_SC_CLK_TCK));
const double kPage = static_cast<double>(::sysconf(_SC_PAGESIZE));

// The fields are counted after the name's last ")", so a name with spaces
// and parentheses of its own (which a process may give itself) does not
// shift them.
TEST(ProcessCollectorTest, ReadsTheFieldsAfterAnAwkwardName) {
  for (const char* name : {"vantor-node", "a) b (c", "x y z)", ") 1 2 3 ("}) {
    FakeProc proc(name, kStatFields, "1700000000", 3);
    ProcessCollector collector(proc.Root());
    auto stat = collector.ReadStat();
    ASSERT_TRUE(stat.has_value()) << name;
    EXPECT_DOUBLE_EQ(stat->cpuSeconds, 400 / kTicks) << name;
    EXPECT_DOUBLE_EQ(stat->residentBytes, 1000 * kPage) << name;
    EXPECT_EQ(collector.CountOpenFds(), 3.0) << name;
    ASSERT_TRUE(collector.StartTime().has_value()) << name;
    EXPECT_DOUBLE_EQ(*collector.StartTime(), 1700000000 + 12345 / kTicks) << name;
  }
}

// Without /proc/stat (a service with ProcSubset=pid) the boot time comes
// from the clocks; it agrees with the kernel's btime to within a second.
TEST(ProcessCollectorTest, StartTimeWithoutProcStatComesFromTheClocks) {
  std::ifstream procStat("/proc/stat");
  std::string line;
  double btime = 0;
  while (std::getline(procStat, line)) {
    if (line.starts_with("btime ")) btime = std::stod(line.substr(6));
  }
  ASSERT_GT(btime, 0) << "no btime in /proc/stat";
  FakeProc proc("vantor-node", kStatFields);
  ProcessCollector collector(proc.Root());
  ASSERT_TRUE(collector.StartTime().has_value());
  EXPECT_NEAR(*collector.StartTime(), btime + 12345 / kTicks, 1.0);
}

// A figure that cannot be read is left out; the others stay.
TEST(ProcessCollectorTest, WhatCannotBeReadIsLeftOut) {
  auto names = [](const ProcessCollector& c) {
    std::vector<std::string> out;
    for (const auto& f : c.Collect()) out.push_back(f.name);
    return out;
  };
  {
    FakeProc proc("short", "S 1 2 3", "1700000000", 2);  // a stat line cut short
    ProcessCollector collector(proc.Root());
    EXPECT_EQ(names(collector), std::vector<std::string>{"process_open_fds"});
  }
  {
    std::string fields = kStatFields;
    fields.replace(fields.find(" 250 "), 5, " 2x0 ");
    FakeProc proc("bad", fields, "1700000000");
    ProcessCollector collector(proc.Root());
    EXPECT_FALSE(collector.ReadStat().has_value()) << "utime is not a number";
  }
  ProcessCollector none(fs::path(::testing::TempDir()) / "no-such-proc");
  EXPECT_TRUE(none.Collect().empty());
}

// The live process: its figures are its own and move as it does.
TEST(ProcessCollectorTest, TheLiveProcessIsMeasured) {
  ProcessCollector collector;
  auto before = collector.CountOpenFds();
  ASSERT_TRUE(before.has_value());
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(collector.CountOpenFds(), *before + 1);
  ::close(fd);

  auto stat = collector.ReadStat();
  ASSERT_TRUE(stat.has_value());
  EXPECT_GT(stat->residentBytes, 1 << 20) << "a test process holds more than 1 MiB";
  // Spend CPU until the count moves (it moves in clock ticks).
  const double spentBefore = stat->cpuSeconds;
  volatile double sink = 0;
  for (int round = 0; round < 1000 && collector.ReadStat()->cpuSeconds <= spentBefore; ++round) {
    for (int i = 0; i < 1000000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
  }
  EXPECT_GT(collector.ReadStat()->cpuSeconds, spentBefore);

  ASSERT_TRUE(collector.StartTime().has_value());
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(*collector.StartTime(), now + 1);
  EXPECT_GT(*collector.StartTime(), now - 3600) << "this test process started within the hour";
}

}  // namespace
}  // namespace vantor::metrics
