/*
 * Reads a model stream on a detached thread and hands its items one at a time to a reader that can
 * wait with a deadline. The two sides share a single slot, guarded by a mutex and signalled
 * through one condition variable. Both own the shared state and the stream, so the thread may
 * outlive the receiver. A leaving reader marks itself gone and closes the stream, and the thread
 * ends once it notices.
 */
#include "ai/stream_receiver.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/format.h"

namespace quenra::ai {

namespace {

// Counts running threads, not receivers: a thread still inside recv() counts even after its
// receiver is destroyed.
std::atomic<int> aliveReceivers{0};

}  // namespace

struct StreamReceiver::Shared {
  // Guards everything below; cv is signalled on each change.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<StreamItem> slot;
  bool closed = false;        // set by the task when it stops
  bool gone = false;          // set by the reader when it leaves
  bool contextEnded = false;  // set when the watched context ends
};

namespace {

// Turns an exception into a failed item, since one escaping the thread would terminate the
// program.
StreamItem receiveOne(ChunkStream& stream) {
  try {
    return stream.recv();
  } catch (const std::exception& e) {
    return fail(Error::plain(e.what()));
  }
}

void receiveAll(const std::shared_ptr<StreamReceiver::Shared>& shared, const std::shared_ptr<ChunkStream>& stream) {
  for (;;) {
    StreamItem item = receiveOne(*stream);
    // An error or an empty value is the last item. This is worked out before item is moved into
    // the slot.
    const bool last = !item || !*item;
    {
      std::unique_lock lock(shared->mu);
      // The next item waits until the reader has emptied the slot, so at most one item is buffered
      // and one is held here.
      shared->cv.wait(lock, [&] { return !shared->slot || shared->gone; });
      if (shared->gone) break;
      shared->slot = std::move(item);
    }
    shared->cv.notify_all();
    if (last) break;
  }
  {
    std::lock_guard lock(shared->mu);
    shared->closed = true;
  }
  shared->cv.notify_all();
}

}  // namespace

Result<std::unique_ptr<StreamReceiver>> StreamReceiver::start(std::unique_ptr<ChunkStream> stream) {
  std::shared_ptr<ChunkStream> shared_stream(std::move(stream));
  // fetch_add returns the old count. With a limit of 4, the fourth caller sees 3 and passes, while
  // the fifth sees 4, undoes its increment and is refused.
  if (aliveReceivers.fetch_add(1) >= kMaxStreamReceivers) {
    aliveReceivers.fetch_sub(1);
    shared_stream->close();
    return fail(
        Error::plain(strprintf("start stream receiver: more than %d model streams at once", kMaxStreamReceivers)));
  }
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, shared_stream] {
      receiveAll(shared, shared_stream);
      aliveReceivers.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    aliveReceivers.fetch_sub(1);
    shared_stream->close();
    return fail(Error::plain(std::string("start stream receiver: ") + e.what()));
  }
  return std::unique_ptr<StreamReceiver>(new StreamReceiver(std::move(shared), std::move(shared_stream)));
}

StreamReceiver::StreamReceiver(std::shared_ptr<Shared> shared, std::shared_ptr<ChunkStream> stream)
    : shared_(std::move(shared)), stream_(std::move(stream)) {}

// Does not join, so it never waits for a slow recv(). The stream must accept close() while another
// thread is inside recv().
StreamReceiver::~StreamReceiver() {
  watchRegistration_.release();  // before taking the lock its callback takes
  {
    std::lock_guard lock(shared_->mu);
    shared_->gone = true;
  }
  shared_->cv.notify_all();
  stream_->close();
}

void StreamReceiver::watch(const Context& ctx) {
  watching_ = true;
  // A weak pointer keeps the registration from prolonging the life of the shared state.
  std::weak_ptr<Shared> weak = shared_;
  watchRegistration_ = ctx.onCancel([weak] {
    auto shared = weak.lock();
    if (!shared) return;
    {
      std::lock_guard lock(shared->mu);
      shared->contextEnded = true;
    }
    shared->cv.notify_all();
  });
}

// A waiting item is returned before closed or contextEnded is reported, so the last item is not
// lost. After a timeout there is no item and both flags are false.
StreamReceiver::Next StreamReceiver::wait(std::optional<Clock::time_point> until) {
  std::unique_lock lock(shared_->mu);
  auto ready = [&] { return shared_->slot || shared_->closed || (watching_ && shared_->contextEnded); };
  if (until) {
    shared_->cv.wait_until(lock, *until, ready);
  } else {
    shared_->cv.wait(lock, ready);
  }
  Next next;
  if (shared_->slot) {
    next.item = std::move(shared_->slot);
    // A moved-from optional still counts as filled; without the reset the task would wait for a
    // free slot forever.
    shared_->slot.reset();
    lock.unlock();
    shared_->cv.notify_all();  // the task may hand over the next one
    return next;
  }
  next.closed = shared_->closed;
  next.contextEnded = watching_ && shared_->contextEnded;
  return next;
}

int StreamReceiver::alive() { return aliveReceivers.load(); }

}  // namespace quenra::ai
