#pragma once

// One writer at a time for messages that many threads send on one stream.
//
// A sender queues its message. When nobody is writing it becomes the writer:
// it takes everything queued (its own message and whatever other senders
// queued while the previous writer was busy) and writes it in queue order,
// telling the write function for each message whether another one for the
// same stream follows at once, so that the transport may hold it back and
// send the run in one go. Then it hands each sender its own outcome and, if
// more was queued meanwhile, passes the writing on to the first sender
// waiting, so that no thread writes for others for longer than one run.
//
// Queueing a single message never allocates: each sender's entry lives on
// its own stack until its outcome is handed over.
//
// Beside the senders that wait for their outcome there is work left for the
// writer (the drain function: the client's result chunks, whose outcomes
// nobody waits for): Drain runs it at once on its caller's thread when nobody
// writes, and otherwise leaves it to the thread writing now, which runs it
// before it gives up the turn. So a thread with such work never waits for
// another writer, and nobody is woken to do it. The drain is told since when
// the thread has been draining in this turn, so that work that keeps coming
// can be handed elsewhere instead of holding one thread for ever.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantor::taskengineclient {

template <class Message>
class SendQueue {
 public:
  // Writes one message. `more`: another message for the same key follows
  // directly and will be written next.
  using WriteFn = std::function<base::Result<void>(const Message&, bool more)>;

  // Work for the writer: run with the turn held and no lock taken, writing
  // through the write function it is given; `since`: when this thread began
  // draining in this turn (the drain runs again while it is asked for).
  using DrainFn =
      std::function<void(const WriteFn& write, std::chrono::steady_clock::time_point since)>;

  explicit SendQueue(WriteFn write, DrainFn drain = nullptr)
      : write_(std::move(write)), drain_(std::move(drain)) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Sends `message` and returns the outcome of its own write. `key` names the
  // stream it goes to: only messages with the same key are run together.
  base::Result<void> Send(const Message& message, const void* key) {
    std::condition_variable cv;
    Entry mine(&message, key, &cv);
    run(&mine, &mine, 1, cv);
    return std::move(*mine.outcome);
  }

  // Sends `messages` one after the other, with nothing of other senders
  // between them, and returns the outcome of each. A sender with several
  // messages ready (the chunks of many tasks) waits once for all of them, and
  // gRPC may send them in one go.
  std::vector<base::Result<void>> SendAll(std::span<const Message> messages, const void* key) {
    std::vector<base::Result<void>> outcomes;
    if (messages.empty()) return outcomes;
    std::condition_variable cv;
    std::vector<Entry> mine;
    mine.reserve(messages.size());
    for (const Message& m : messages) mine.emplace_back(&m, key, &cv);
    for (size_t i = 0; i + 1 < mine.size(); ++i) mine[i].next = &mine[i + 1];
    run(&mine.front(), &mine.back(), mine.size(), cv);
    outcomes.reserve(mine.size());
    for (Entry& e : mine) outcomes.push_back(std::move(*e.outcome));
    return outcomes;
  }

  // Has the drain function run: here and now if nobody writes, else by the
  // thread writing now, before it gives up the turn (so work made ready before
  // this call is never left behind). Never waits for another writer; returns
  // whether the drain ran here.
  bool Drain() {
    std::unique_lock lock(mu_);
    drainWanted_ = true;
    if (writing_) return false;
    writing_ = true;
    release(lock);
    return true;
  }

  // Senders waiting for a writer to take their message (for tests).
  size_t Waiting() const {
    std::lock_guard lock(mu_);
    return queued_;
  }
  // Waits until `n` senders wait for a writer (for tests).
  bool WaitForWaiting(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    ++watchers_;
    const bool reached = queuedCv_.wait_for(lock, timeout, [&] { return queued_ >= n; });
    --watchers_;
    return reached;
  }

 private:
  struct Entry {
    Entry(const Message* m, const void* k, std::condition_variable* c)
        : message(m), key(k), cv(c) {}
    const Message* message;
    const void* key;
    Entry* next = nullptr;
    std::optional<base::Result<void>> outcome;
    bool done = false;            // outcome set; guarded by mu_
    bool writes = false;          // this sender writes the next run; guarded by mu_
    std::condition_variable* cv;  // its sender's, which waits on it
  };

  // Queues the linked entries first..last (`n` of them) of one sender and
  // returns once each has its outcome, having written the run itself if its
  // turn came.
  void run(Entry* first, Entry* last, size_t n, std::condition_variable& cv) {
    std::unique_lock lock(mu_);
    if (tail_) {
      tail_->next = first;
    } else {
      head_ = first;
    }
    tail_ = last;
    queued_ += n;
    if (watchers_ != 0) queuedCv_.notify_all();
    if (writing_) {
      // A run takes the whole queue, so the entries are done together.
      cv.wait(lock, [&] { return last->done || first->writes; });
      if (last->done) return;
    }
    writing_ = true;
    Entry* runHead = head_;
    head_ = tail_ = nullptr;
    queued_ = 0;
    lock.unlock();

    for (Entry* e = runHead; e != nullptr; e = e->next) {
      const bool more = e->next != nullptr && e->next->key == e->key;
      e->outcome = write_(*e->message, more);
    }

    lock.lock();
    for (Entry* e = runHead; e != nullptr;) {
      Entry* next = e->next;  // read before the entry's owner may return
      e->done = true;
      if (e->cv != &cv && (next == nullptr || next->cv != e->cv)) e->cv->notify_one();
      e = next;
    }
    release(lock);
  }

  // Gives up the writer's turn (held by this thread, `lock` on mu_): to the
  // first sender waiting, who then writes the queue and drains in turn; with
  // nobody waiting, after running the drain as often as it was asked for.
  void release(std::unique_lock<std::mutex>& lock) {
    std::optional<std::chrono::steady_clock::time_point> since;
    for (;;) {
      if (head_) {
        head_->writes = true;
        head_->cv->notify_one();
        return;
      }
      if (!drainWanted_ || !drain_) {
        drainWanted_ = false;
        writing_ = false;
        return;
      }
      drainWanted_ = false;
      lock.unlock();
      if (!since) since = std::chrono::steady_clock::now();
      drain_(write_, *since);
      lock.lock();
    }
  }

  const WriteFn write_;
  const DrainFn drain_;
  mutable std::mutex mu_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  size_t queued_ = 0;
  bool writing_ = false;
  bool drainWanted_ = false;  // Drain was called since the drain last began
  // Signalled when a sender queues, only while WaitForWaiting watches.
  mutable std::condition_variable queuedCv_;
  mutable size_t watchers_ = 0;
};

}  // namespace vantor::taskengineclient
