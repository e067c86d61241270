// The node's process: configuration from the environment, the inference
// worker, and a shutdown on SIGINT or SIGTERM. See entry/run.h.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include "base/duration.h"
#include "base/log.h"
#include "config/config.h"
#include "entry/command_line.h"
#include "entry/run.h"
#include "worker/worker.h"

namespace {

// How long the exit waits for log lines being written by other threads.
constexpr vantor::base::Duration kExitLogFlush = std::chrono::seconds(2);

// The worker as the entry logic sees it.
class WorkerNode : public vantor::entry::Node {
 public:
  explicit WorkerNode(std::shared_ptr<vantor::worker::Worker> worker)
      : worker_(std::move(worker)) {}
  vantor::base::Result<void> Start() override { return worker_->Start(); }
  void Drain(vantor::base::Duration grace, const vantor::base::ContextPtr& abort) override {
    worker_->Drain(grace, abort);
  }
  void Stop() override { worker_->Stop(); }
  vantor::base::Result<void> Close() override { return worker_->Close(); }

 private:
  std::shared_ptr<vantor::worker::Worker> worker_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* const* args = argv + 1;
  if (auto answered =
          vantor::entry::AnswerCommandLine(std::span(args, static_cast<size_t>(argc - 1)))) {
    return *answered;
  }
  // The level comes first, so that the first line written names the version
  // and the settings lines obey it.
  vantor::entry::StartLog(vantor::config::LoadLogLevel());
  const auto cfg = vantor::config::Load();
  const int status =
      vantor::entry::Run(cfg,
                         [](const vantor::config::Config& c)
                             -> vantor::base::Result<std::shared_ptr<vantor::entry::Node>> {
                           auto worker = vantor::worker::NewWorker(c);
                           if (!worker) return std::unexpected(worker.error());
                           return std::make_shared<WorkerNode>(std::move(*worker));
                         });
  // The worker's threads (task handlers, the engine client's loops) may still
  // be running: tasks in flight end with the process. Returning from main would
  // run static destructors underneath them, so the process ends here without
  // them, once the log is out: lines other threads are still writing (the
  // last ones may be this thread's) are waited for, up to a bound.
  vantor::base::FlushLog(kExitLogFlush);
  std::fflush(stderr);
  std::_Exit(status);
}
