// The ring is a bounded multi-producer queue of sequence-numbered slots.
// Slot i of lap k is free for the sender at position p = k * capacity + i
// when its sequence equals p, holds a published message when it equals
// p + 1, and is handed to the next lap (sequence p + capacity) once taken.
// A sender reserves position p by advancing `tail` with one compare-and-
// swap, then stores the pointer and publishes the sequence. (With a single
// slot, "published at p" and "free for p + 1" would be the same number, so a
// ring has two slots at least.)
//
// Sleeping without lost wake-ups: the receiver raises `sleeping`, then looks
// at the next slot once more, and only then waits; a sender publishes, then
// looks at `sleeping`. Both sides use sequentially consistent operations, so
// at least one of them sees the other, and a sender that sees the flag takes
// the wake mutex, which the receiver holds from raising the flag until it
// waits. Blocking senders and the receiver's freeing of slots meet the same
// way through `room_waiters` and the room mutex.
//
// Lock order: the room mutex may be held while the wake mutex is taken (a
// blocking sender that places its message), never the other way round, so the
// receiver takes nothing but looks at the ring while it holds the wake mutex.

#include "velmo_core/logs/queue.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velmo_core::logs {

namespace detail {

struct Slot {
  std::atomic<std::uint64_t> sequence{0};
  Message* message = nullptr;
};

struct Channel {
  explicit Channel(std::size_t n) : capacity(n), slots(n) {
    for (std::size_t i = 0; i < n; ++i) slots[i].sequence.store(i, std::memory_order_relaxed);
  }
  ~Channel() {
    // No sender or receiver is left: delete what was queued and never taken.
    while (Message* m = take()) delete m;
  }

  const std::uint64_t capacity;
  std::vector<Slot> slots;
  std::atomic<std::uint64_t> tail{0};  // next position to reserve
  std::uint64_t head = 0;              // next position to take (the receiver's alone)

  std::atomic<std::size_t> senders{1};
  std::atomic<bool> closed{false};  // every sender is gone
  std::atomic<bool> receiver_gone{false};

  std::mutex wake_mutex;
  std::condition_variable wake;
  std::atomic<bool> sleeping{false};

  std::mutex room_mutex;
  std::condition_variable room;
  std::atomic<std::size_t> room_waiters{0};

  // Places the message; gives it back when the queue is full.
  Message* place(Message* m) {
    std::uint64_t p = tail.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots[p % capacity];
      const std::uint64_t s = slot.sequence.load(std::memory_order_seq_cst);
      const auto diff = static_cast<std::int64_t>(s - p);
      if (diff == 0) {
        if (tail.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) {
          slot.message = m;
          slot.sequence.store(p + 1, std::memory_order_seq_cst);
          if (sleeping.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> lock(wake_mutex);
            wake.notify_one();
          }
          return nullptr;
        }
      } else if (diff < 0) {
        return m;  // the slot still holds the message of the lap before
      } else {
        p = tail.load(std::memory_order_relaxed);
      }
    }
  }

  // Whether the next message is published. The receiver's alone.
  bool ready() const {
    return slots[head % capacity].sequence.load(std::memory_order_seq_cst) == head + 1;
  }

  // The next published message, or null. The receiver's alone.
  Message* take() {
    Slot& slot = slots[head % capacity];
    if (slot.sequence.load(std::memory_order_seq_cst) != head + 1) return nullptr;
    Message* m = slot.message;
    slot.message = nullptr;
    slot.sequence.store(head + capacity, std::memory_order_seq_cst);
    ++head;
    if (room_waiters.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard<std::mutex> lock(room_mutex);
      room.notify_all();
    }
    return m;
  }

  void close() {
    closed.store(true, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(wake_mutex);
    wake.notify_one();
  }
};

}  // namespace detail

namespace {

std::optional<Message> own(Message* m) {
  if (!m) return std::nullopt;
  std::unique_ptr<Message> cell(m);
  return std::move(*cell);
}

}  // namespace

Sender::Sender(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}

Sender::Sender(const Sender& other) : channel_(other.channel_) {
  if (channel_) channel_->senders.fetch_add(1, std::memory_order_relaxed);
}

Sender::Sender(Sender&& other) noexcept : channel_(std::move(other.channel_)) {}

Sender::~Sender() {
  if (channel_ && channel_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    channel_->close();
  }
}

bool Sender::offer(Message message) {
  detail::Channel& c = *channel_;
  if (c.receiver_gone.load(std::memory_order_acquire)) return false;
  auto cell = std::make_unique<Message>(std::move(message));
  if (c.place(cell.get())) return false;
  cell.release();
  return true;
}

bool Sender::send(Message message) {
  detail::Channel& c = *channel_;
  auto cell = std::make_unique<Message>(std::move(message));
  if (c.receiver_gone.load(std::memory_order_acquire)) return false;
  if (!c.place(cell.get())) {
    cell.release();
    return true;
  }
  std::unique_lock<std::mutex> lock(c.room_mutex);
  c.room_waiters.fetch_add(1, std::memory_order_seq_cst);
  bool placed = false;
  for (;;) {
    if (c.receiver_gone.load(std::memory_order_seq_cst)) break;
    if (!c.place(cell.get())) {
      placed = true;
      break;
    }
    c.room.wait(lock);
  }
  c.room_waiters.fetch_sub(1, std::memory_order_seq_cst);
  if (placed) cell.release();
  return placed;
}

Receiver::Receiver(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}

Receiver::~Receiver() {
  if (!channel_) return;
  detail::Channel& c = *channel_;
  c.receiver_gone.store(true, std::memory_order_seq_cst);
  {
    std::lock_guard<std::mutex> lock(c.room_mutex);
    c.room.notify_all();
  }
  // What is still queued is dropped now; a flush among it stops waiting.
  while (Message* m = c.take()) delete m;
}

std::optional<Message> Receiver::try_receive() {
  return own(channel_->take());
}

Receiver::Received Receiver::receive(std::chrono::steady_clock::time_point deadline) {
  detail::Channel& c = *channel_;
  for (;;) {
    if (auto m = own(c.take())) return {Status::message, std::move(m)};
    if (c.closed.load(std::memory_order_seq_cst)) {
      // Everything sent before the last sender left was published before.
      if (auto m = own(c.take())) return {Status::message, std::move(m)};
      return {Status::closed, std::nullopt};
    }
    std::unique_lock<std::mutex> lock(c.wake_mutex);
    c.sleeping.store(true, std::memory_order_seq_cst);
    // Only looked at here: taking may notify blocking senders, whose room
    // mutex must never be taken under the wake mutex.
    bool timed_out = false;
    if (!c.ready() && !c.closed.load(std::memory_order_seq_cst)) {
      timed_out = c.wake.wait_until(lock, deadline) == std::cv_status::timeout;
    }
    c.sleeping.store(false, std::memory_order_seq_cst);
    lock.unlock();
    if (timed_out) {
      if (auto late = own(c.take())) return {Status::message, std::move(late)};
      return {Status::timeout, std::nullopt};
    }
  }
}

std::pair<Sender, Receiver> channel(std::size_t capacity) {
  auto c = std::make_shared<detail::Channel>(capacity < 2 ? 2 : capacity);
  return {Sender(c), Receiver(c)};
}

}  // namespace velmo_core::logs
