// The ring is a bounded multi-producer queue of sequence-numbered slots.
// Slot i of lap k is free for the sender at position p = k * capacity + i
// when its sequence equals p, holds a published message when it equals
// p + 1, and is handed to the next lap (sequence p + capacity) once taken.
// A sender reserves position p by advancing `tail` with one compare-and-
// swap, then moves the message into the slot's cell and publishes the
// sequence. (With a single slot, "published at p" and "free for p + 1" would
// be the same number, so a ring has two slots at least.)
//
// The messages live in the ring's own cells, not on the heap: a queued entry
// costs no allocation, and the writer, which takes them, frees nothing of the
// queue's that a sender allocates (the two threads would contend for the
// allocator). The cells are raw memory, touched only as they are used.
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
#include <new>

namespace velmo_core::logs {

namespace detail {

// Room for one message; constructed in place when sent, destroyed when taken.
struct alignas(Message) Cell {
  unsigned char bytes[sizeof(Message)];
  Message* message() { return std::launder(reinterpret_cast<Message*>(bytes)); }
};

struct Channel {
  explicit Channel(std::size_t n)
      : capacity(n), sequences(new std::atomic<std::uint64_t>[n]), cells(new Cell[n]) {
    for (std::size_t i = 0; i < n; ++i) sequences[i].store(i, std::memory_order_relaxed);
  }
  ~Channel() {
    // No sender or receiver is left: destroy what was queued and never taken.
    while (take()) {
    }
  }

  const std::uint64_t capacity;
  std::unique_ptr<std::atomic<std::uint64_t>[]> sequences;
  std::unique_ptr<Cell[]> cells;
  std::atomic<std::uint64_t> tail{0};  // next position to reserve
  std::uint64_t head = 0;              // next position to take (the receiver's alone)

  std::atomic<std::size_t> senders{1};
  std::atomic<bool> closed{false};  // every sender is gone
  std::atomic<bool> receiver_gone{false};

  std::mutex wake_mutex;
  std::condition_variable wake;
  std::atomic<bool> sleeping{false};
  // Set while the receiver gathers: then only a blocking send wakes it.
  std::atomic<bool> gathering{false};
  // Blocking sends so far, counted once their message is published.
  std::atomic<std::uint64_t> sent_blocking{0};

  std::mutex room_mutex;
  std::condition_variable room;
  std::atomic<std::size_t> room_waiters{0};

  // Moves the message into the ring; false (the message left as it was)
  // when the queue is full.
  bool place(Message& m, bool blocking = false) {
    std::uint64_t p = tail.load(std::memory_order_relaxed);
    for (;;) {
      std::atomic<std::uint64_t>& sequence = sequences[p % capacity];
      const std::uint64_t s = sequence.load(std::memory_order_seq_cst);
      const auto diff = static_cast<std::int64_t>(s - p);
      if (diff == 0) {
        if (tail.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) {
          new (cells[p % capacity].bytes) Message(std::move(m));
          sequence.store(p + 1, std::memory_order_seq_cst);
          if (blocking) sent_blocking.fetch_add(1, std::memory_order_seq_cst);
          if (sleeping.load(std::memory_order_seq_cst) &&
              (blocking || !gathering.load(std::memory_order_seq_cst))) {
            std::lock_guard<std::mutex> lock(wake_mutex);
            wake.notify_one();
          }
          return true;
        }
      } else if (diff < 0) {
        return false;  // the slot still holds the message of the lap before
      } else {
        p = tail.load(std::memory_order_relaxed);
      }
    }
  }

  // Whether the next message is published. The receiver's alone.
  bool ready() const {
    return sequences[head % capacity].load(std::memory_order_seq_cst) == head + 1;
  }

  // The next published message, or none. The receiver's alone.
  std::optional<Message> take() {
    std::atomic<std::uint64_t>& sequence = sequences[head % capacity];
    if (sequence.load(std::memory_order_seq_cst) != head + 1) return std::nullopt;
    Message* cell = cells[head % capacity].message();
    std::optional<Message> m(std::move(*cell));
    cell->~Message();
    sequence.store(head + capacity, std::memory_order_seq_cst);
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
  return c.place(message);
}

bool Sender::send(Message message) {
  detail::Channel& c = *channel_;
  if (c.receiver_gone.load(std::memory_order_acquire)) return false;
  if (c.place(message, true)) return true;
  std::unique_lock<std::mutex> lock(c.room_mutex);
  c.room_waiters.fetch_add(1, std::memory_order_seq_cst);
  bool placed = false;
  for (;;) {
    if (c.receiver_gone.load(std::memory_order_seq_cst)) break;
    if (c.place(message, true)) {
      placed = true;
      break;
    }
    c.room.wait(lock);
  }
  c.room_waiters.fetch_sub(1, std::memory_order_seq_cst);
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
  while (c.take()) {
  }
}

bool Receiver::ready() const {
  return channel_->ready();
}

void Receiver::gather(std::chrono::steady_clock::time_point until) {
  detail::Channel& c = *channel_;
  std::unique_lock<std::mutex> lock(c.wake_mutex);
  c.gathering.store(true, std::memory_order_seq_cst);
  c.sleeping.store(true, std::memory_order_seq_cst);
  // A blocking send publishes, counts, then looks at `sleeping`: one that
  // counted before this look is seen here, one after it notifies.
  c.wake.wait_until(lock, until, [&] {
    return c.sent_blocking.load(std::memory_order_seq_cst) != blocking_seen_ ||
           c.closed.load(std::memory_order_seq_cst);
  });
  c.sleeping.store(false, std::memory_order_seq_cst);
  c.gathering.store(false, std::memory_order_seq_cst);
}

std::optional<Message> Receiver::try_receive() {
  return channel_->take();
}

Receiver::Received Receiver::receive(std::chrono::steady_clock::time_point deadline) {
  detail::Channel& c = *channel_;
  blocking_seen_ = c.sent_blocking.load(std::memory_order_seq_cst);
  for (;;) {
    if (auto m = c.take()) return {Status::message, std::move(m)};
    if (c.closed.load(std::memory_order_seq_cst)) {
      // Everything sent before the last sender left was published before.
      if (auto m = c.take()) return {Status::message, std::move(m)};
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
      if (auto late = c.take()) return {Status::message, std::move(late)};
      return {Status::timeout, std::nullopt};
    }
  }
}

std::pair<Sender, Receiver> channel(std::size_t capacity) {
  auto c = std::make_shared<detail::Channel>(capacity < 2 ? 2 : capacity);
  return {Sender(c), Receiver(c)};
}

}  // namespace velmo_core::logs
