#pragma once

#include <condition_variable>
#include <mutex>

namespace vantor::asyncworker {

// A counting gate that bounds how many worker tasks work on a task at the
// same moment. Its maximum can change while the node runs (the engine's
// parallel-workers override): lowering it lets the holders inside finish,
// raising it wakes the waiters at once.
//
// Thread-safe: every method may be called from any thread at any time; one
// mutex guards the counts.
class Pool {
 public:
  // A pool with room for `max` holders (1 when `max` is below 1).
  explicit Pool(int max);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits, without limit, for a free place and takes it.
  void Acquire();
  // Gives a place back and wakes every waiter.
  void Release();
  // Sets the maximum (1 when n <= 0) and wakes every waiter.
  void SetMax(int n);

  // Snapshots for monitoring and tests.
  int Max() const;
  int Current() const;
  int Waiting() const;  // holders blocked in Acquire

 private:
  int max_;
  int current_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cond_;
  int waiting_ = 0;
};

}  // namespace vantor::asyncworker
