#include "files/file_workers.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace quenra::files {

namespace {

class Pool {
 public:
  // Never destroyed: its threads wait for work until the process ends.
  static Pool& shared() {
    static Pool* pool = new Pool();
    return *pool;
  }

  void post(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mu_);
    if (idle_ == 0 && threads_ < kFileWorkerThreads) {
      ++threads_;
      lock.unlock();
      bool started = true;
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error&) {
        started = false;
      }
      lock.lock();
      if (!started) {
        --threads_;
        // With no thread at all the task would wait for good; its caller does the work instead.
        if (threads_ == 0) return;
      }
    }
    tasks_.push_back(std::move(task));
    wake_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return !tasks_.empty(); });
      --idle_;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  // Guards tasks_, idle_ and threads_.
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

// What a caller and its helpers share. A helper that starts after the caller's run has ended does
// nothing; the caller waits only for helpers that started before.
struct Batch {
  std::mutex mu;  // guards running and closed
  std::condition_variable ended;
  size_t running = 0;
  bool closed = false;
};

}  // namespace

void runWithHelpers(size_t helpers, const std::function<void()>& work) {
  auto batch = std::make_shared<Batch>();
  if (helpers > kFileWorkerThreads) helpers = kFileWorkerThreads;
  for (size_t i = 0; i < helpers; ++i) {
    Pool::shared().post([batch, &work] {
      {
        std::lock_guard<std::mutex> lock(batch->mu);
        if (batch->closed) return;
        ++batch->running;
      }
      work();
      std::lock_guard<std::mutex> lock(batch->mu);
      if (--batch->running == 0) batch->ended.notify_all();
    });
  }
  work();
  std::unique_lock<std::mutex> lock(batch->mu);
  batch->closed = true;
  batch->ended.wait(lock, [&] { return batch->running == 0; });
}

}  // namespace quenra::files
