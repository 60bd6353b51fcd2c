#pragma once
// CEL values: sixteen bytes, a kind and a payload. Scalars (null, bool, int,
// uint, double, duration, timestamp, type) and strings or bytes of up to 14
// bytes live in the value itself; longer strings and bytes, lists, maps and
// errors point at an immutable, reference-counted heap object, so copying a
// value never copies its contents.
//
// Objects held by a compiled program (its constants) are pinned: copies of
// them skip the reference count, so many threads evaluating one program never
// write to the constants' cache lines. A pinned object lives as long as its
// program; `Value::owned` gives a copy that no longer depends on it, which is
// what an evaluation hands back.
//
// Values may be shared between threads read-only: the counts are atomic.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo_core::cel {

// The kinds of value, in the order CEL's type names list them.
enum class Kind : std::uint8_t {
  null,
  boolean,
  int_,
  uint,
  double_,
  string,
  bytes,
  list,
  map,
  duration,
  timestamp,
  type,
  error,
};

// CEL's name of a kind's type: "int", "google.protobuf.Duration", "null_type"...
std::string_view type_name(Kind k);

// Which bound of `Limits` stopped an evaluation. An error value that carries
// one is a stop: nothing in the expression absorbed it, and a caller that
// enforces its own limits through `Limits` reports it as that limit, not as
// a fault of the expression.
enum class Stop : std::uint8_t {
  none,    // an ordinary error
  cost,    // the cost budget
  time,    // `expired` said so
  list,    // a list or map would hold more than `max_list` elements
  string,  // a string or bytes would be longer than `max_string` bytes
};

class Value;

// The header of every heap object.
struct Heap {
  mutable std::atomic<std::uint32_t> refs{1};
  std::uint8_t pinned = 0;        // owned by a program: copies don't count
  std::uint8_t holds_pinned = 0;  // a container with a pinned object inside
};

struct StringObj;
struct ListObj;
struct MapObj;
struct ErrorObj;

// Seconds and nanoseconds of a duration or timestamp; nanos has the sign of
// seconds for a duration, and is 0..999'999'999 for a timestamp.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};

class Value {
 public:
  // The special members are inlined everywhere (as are retain and release):
  // evaluation steps make and drop a temporary or two each, mostly scalars.
  Value() noexcept : kind_(Kind::null) { u_.i = 0; }
  [[gnu::always_inline]] Value(const Value& o) noexcept
      : kind_(o.kind_), small_(o.small_), text_{o.text_[0], o.text_[1]}, aux_(o.aux_), u_(o.u_) {
    retain();
  }
  // A moved-from value is null, its payload cleared with it: a caller that
  // sees only what the move wrote (not its kind) must not keep reading the
  // old payload as the heap pointer it would release (GCC's -Warray-bounds
  // on a literal passed by value).
  [[gnu::always_inline]] Value(Value&& o) noexcept
      : kind_(o.kind_), small_(o.small_), text_{o.text_[0], o.text_[1]}, aux_(o.aux_), u_(o.u_) {
    o.kind_ = Kind::null, o.small_ = 0, o.u_.i = 0;
  }
  [[gnu::always_inline]] Value& operator=(const Value& o) noexcept {
    if (this != &o) {
      o.retain();
      release();
      take(o);
    }
    return *this;
  }
  [[gnu::always_inline]] Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
      o.kind_ = Kind::null, o.small_ = 0, o.u_.i = 0;
    }
    return *this;
  }
  [[gnu::always_inline]] ~Value() { release(); }

  static Value null() { return Value(); }
  static Value boolean(bool b) {
    Value v(Kind::boolean);
    v.u_.b = b;
    return v;
  }
  static Value int_(std::int64_t i) {
    Value v(Kind::int_);
    v.u_.i = i;
    return v;
  }
  static Value uint(std::uint64_t u) {
    Value v(Kind::uint);
    v.u_.u = u;
    return v;
  }
  static Value double_(double d) {
    Value v(Kind::double_);
    v.u_.d = d;
    return v;
  }
  static Value string(std::string_view s);
  static Value bytes(std::string_view s);
  // A string (or bytes) of `size` bytes that the caller fills through `data`
  // before the value is shared.
  static Value text(Kind k, std::size_t size, char*& data);
  static Value list(std::vector<Value> items);
  // Entries in order; the first of two equal keys is kept (callers that must
  // refuse repeated keys use `MapBuilder`).
  static Value map(std::vector<std::pair<Value, Value>> entries);
  // A duration or timestamp; the caller has checked the range.
  static Value duration(Instant d) {
    Value v(Kind::duration);
    v.u_.i = d.seconds;
    v.aux_ = static_cast<std::uint32_t>(d.nanos);
    return v;
  }
  static Value timestamp(Instant t) {
    Value v(Kind::timestamp);
    v.u_.i = t.seconds;
    v.aux_ = static_cast<std::uint32_t>(t.nanos);
    return v;
  }
  static Value type(Kind k) {
    Value v(Kind::type);
    v.u_.i = static_cast<std::int64_t>(k);
    return v;
  }
  static Value error(std::string message);
  // An error that tells a bound's stop (`why` is not Stop::none).
  static Value stopped(Stop why, std::string message);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  bool is_error() const { return kind_ == Kind::error; }
  bool is_null() const { return kind_ == Kind::null; }

  bool as_bool() const { return u_.b; }
  std::int64_t as_int() const { return u_.i; }
  std::uint64_t as_uint() const { return u_.u; }
  double as_double() const { return u_.d; }
  // string and bytes
  std::string_view as_string() const;  // inline below
  // The number of code points of a string (cached on a heap object).
  std::size_t code_points() const;
  std::span<const Value> as_list() const;  // inline below
  const MapObj& as_map() const { return *reinterpret_cast<const MapObj*>(u_.h); }
  Instant as_instant() const { return {u_.i, static_cast<std::int32_t>(aux_)}; }
  Kind as_type() const { return static_cast<Kind>(u_.i); }
  // The message of an error.
  const std::string& message() const;
  // For an error value, the bound that stopped its evaluation (none for an
  // ordinary error); none for every other value.
  Stop stop() const;

  // A copy that holds no pinned object (pinned parts are copied).
  Value owned() const { return holds_pinned() ? owned_copy() : *this; }
  // Marks this value's objects as held by a program (see the header note);
  // `unpin` undoes it before the program lets go of them. Only for values
  // whose objects are reachable from nowhere else.
  void pin() const;
  void unpin() const;
  bool holds_pinned() const { return heap() && (u_.h->pinned || u_.h->holds_pinned); }

  const Heap* heap() const { return on_heap() ? u_.h : nullptr; }

  // The longest string or bytes held in the value itself.
  static constexpr std::size_t small_size = 14;

 private:
  friend struct ValueAccess;
  explicit Value(Kind k) noexcept : kind_(k) { u_.i = 0; }
  bool on_heap() const {
    return small_ == 0 && ((kind_ >= Kind::string && kind_ <= Kind::map) || kind_ == Kind::error);
  }
  [[gnu::always_inline]] void retain() const {
    if (on_heap() && !u_.h->pinned) u_.h->refs.fetch_add(1, std::memory_order_relaxed);
  }
  [[gnu::always_inline]] void release() noexcept {
    if (on_heap() && !u_.h->pinned && u_.h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      destroy();
  }
  void take(const Value& o) noexcept {
    kind_ = o.kind_, small_ = o.small_, text_[0] = o.text_[0], text_[1] = o.text_[1];
    aux_ = o.aux_, u_ = o.u_;
  }
  // A short text's bytes: from text_ on, through aux_ and u_ (the layout is
  // checked in value.cpp).
  const char* small_data() const { return reinterpret_cast<const char*>(this) + 2; }
  void destroy() noexcept;
  Value owned_copy() const;

  Kind kind_;
  std::uint8_t small_ = 0;  // a short text held here: its size + 1; else 0
  char text_[2] = {};
  std::uint32_t aux_ = 0;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    Heap* h;
  } u_;
};
static_assert(sizeof(Value) == 16);

struct StringObj : Heap {
  std::size_t size = 0;
  mutable std::atomic<std::int64_t> points{-1};
  char* data() { return reinterpret_cast<char*>(this + 1); }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
};

struct ListObj : Heap {
  std::vector<Value> items;
};

// A map keeps its entries in insertion order; lookups scan small maps and use
// a hash index on larger ones. Keys are bool, int, uint or string; int, uint
// and double keys compare by numeric value.
struct MapObj : Heap {
  std::vector<std::pair<Value, Value>> entries;
  std::vector<std::uint32_t> index;  // open addressing over entries, +1; empty when small
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  void build_index();
};

struct ErrorObj : Heap {
  std::string message;
  Stop stop = Stop::none;
};

inline std::string_view Value::as_string() const {
  if (small_) return {small_data(), static_cast<std::size_t>(small_ - 1)};
  auto* o = static_cast<const StringObj*>(u_.h);
  return {o->data(), o->size};
}

inline std::span<const Value> Value::as_list() const {
  return static_cast<const ListObj*>(u_.h)->items;
}

// Byte equality of two texts, without a library call for the short texts
// that names, keys and most values are.
inline bool same_text(std::string_view a, std::string_view b) {
  std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8 && n <= 16) {
    std::uint64_t x1, y1, x2, y2;
    std::memcpy(&x1, x, 8), std::memcpy(&y1, y, 8);
    std::memcpy(&x2, x + n - 8, 8), std::memcpy(&y2, y + n - 8, 8);
    return ((x1 ^ y1) | (x2 ^ y2)) == 0;
  }
  if (n >= 4 && n < 8) {
    std::uint32_t x1, y1, x2, y2;
    std::memcpy(&x1, x, 4), std::memcpy(&y1, y, 4);
    std::memcpy(&x2, x + n - 4, 4), std::memcpy(&y2, y + n - 4, 4);
    return ((x1 ^ y1) | (x2 ^ y2)) == 0;
  }
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i)
      if (x[i] != y[i]) return false;
    return true;
  }
  return std::memcmp(x, y, n) == 0;
}

// Builds a map; `add` refuses a key equal to one added before.
class MapBuilder {
 public:
  explicit MapBuilder(std::size_t reserve = 0) { entries_.reserve(reserve); }
  // False when the key is already there.
  bool add(Value key, Value value);
  // A key the caller knows is not there yet: no lookup.
  void add_new(Value key, Value value);
  std::size_t size() const { return entries_.size(); }
  Value build() &&;

 private:
  std::vector<std::pair<Value, Value>> entries_;
  std::vector<std::uint32_t> index_;
};

// Whether `v` may be a map key (bool, int, uint, string).
bool valid_key(const Value& v);
std::uint64_t hash_key(const Value& v);
bool same_key(const Value& a, const Value& b);

// CEL equality: numbers compare by value across int, uint and double; lists
// and maps compare element-wise; values of different kinds are unequal. An
// error operand makes an error (returned through `out_error`).
bool equal(const Value& a, const Value& b);

// Ordering of two values where CEL defines one (numbers across kinds,
// strings, bytes, bools, durations, timestamps): -1, 0, 1, or 2 when NaN is
// involved; nullopt-like -2 when the kinds don't order.
int compare(const Value& a, const Value& b);

// The debugging notation of a value: 1, 2u, 1.5, "text", b"\x00", [1, 2],
// {"a": 1}, duration("1.5s"), timestamp("2024-01-01T00:00:00Z"), int, null.
std::string debug(const Value& v);
// The same, cut after `max_bytes` (at a character's start) and ended with
// "..." when longer: for messages, as a value may hold one part many times
// and be far longer written out than held.
std::string debug(const Value& v, std::size_t max_bytes);

// Text forms used by string() and messages.
std::string format_double(double d);
std::string format_duration(Instant d);   // "1.5s"
std::string format_timestamp(Instant t);  // RFC 3339 in UTC, fraction as needed

}  // namespace velmo_core::cel
