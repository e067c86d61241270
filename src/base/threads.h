#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor::base {

// Runs each function given to Spawn at once on a thread of its own, like
// starting a thread per function, but a thread whose function has returned
// waits for the next one instead of ending. A node that starts two short-lived
// threads per task thus pays for creating a thread only when more run at the
// same moment than ever before; the number of threads is bounded by the most
// functions that ever ran at once.
class ReusableThreads {
 public:
  // `idleName`, when given, names each thread while it waits for work (at
  // most 15 characters): a thread otherwise keeps the name of the thread that
  // started it, or of the function it ran last.
  explicit ReusableThreads(const char* idleName = nullptr) : idleName_(idleName) {}
  ~ReusableThreads() { Join(); }
  ReusableThreads(const ReusableThreads&) = delete;
  ReusableThreads& operator=(const ReusableThreads&) = delete;

  // Starts `fn` now: on a waiting thread, or on a new one when none waits.
  // Allowed from inside a running function, also while Join waits.
  void Spawn(std::function<void()> fn);

  // Waits until every function has returned, those spawned meanwhile
  // included, and ends every thread. Spawn may be used again afterwards.
  void Join();

  // Threads alive, busy or waiting for work (for tests).
  size_t Threads() const;

  // Waits until at least `n` threads wait for work, or `timeout` passes;
  // returns whether they do (for tests, which must know that a thread has
  // gone back to waiting before they spawn again).
  bool WaitForWaiting(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void loop();

  mutable std::mutex mu_;
  std::condition_variable work_;
  // Signalled when a thread starts waiting, only while WaitForWaiting watches.
  mutable std::condition_variable idle_;
  mutable size_t idleWatchers_ = 0;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t waiting_ = 0;
  const char* idleName_;
  bool stopping_ = false;
};

}  // namespace vantor::base
