/*
 * Creates, frees, copies, compares and prints the values that expressions work on. Short texts sit
 * inside the 16-byte value itself, while longer texts, lists, maps and errors are heap objects
 * shared by reference count, except that pinned objects are left out of the counting. Maps are put
 * together by `MapBuilder`, which refuses duplicate keys and hands its entries and hash index over
 * to the finished object. Lookup depends on `hash_key` and `same_key` fitting together, so that 1,
 * 1u and 1.0 reach the same entry. Freeing and equality walk nested containers with work lists,
 * whereas pinning, copying and printing recurse.
 */
#include "velmo_core/cel/value.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::cel {

// These names reach users: %s writes them for a type value, and formatting errors use them to say
// what was given.
std::string_view type_name(Kind k) {
  switch (k) {
    case Kind::null:
      return "null_type";
    case Kind::boolean:
      return "bool";
    case Kind::int_:
      return "int";
    case Kind::uint:
      return "uint";
    case Kind::double_:
      return "double";
    case Kind::string:
      return "string";
    case Kind::bytes:
      return "bytes";
    case Kind::list:
      return "list";
    case Kind::map:
      return "map";
    case Kind::duration:
      return "google.protobuf.Duration";
    case Kind::timestamp:
      return "google.protobuf.Timestamp";
    case Kind::type:
      return "type";
    case Kind::error:
      return "error";
  }
  return "unknown";
}

namespace {

StringObj* new_string(std::string_view s) {
  // Header and bytes share one block, so the object must be freed by calling its destructor and
  // then `::operator delete`, as `destroy` does, and not by a plain `delete`.
  void* p = ::operator new(sizeof(StringObj) + s.size());
  auto* o = new (p) StringObj();
  o->size = s.size();
  // An empty view may have a null pointer, which `memcpy` must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(o->data(), s.data(), s.size());
  return o;
}

}  // namespace

struct ValueAccess {
  // Leaves the reference count alone: the value takes over the reference that the new object comes
  // with.
  static Value make(Kind k, Heap* h) {
    Value v(k);
    v.u_.h = h;
    return v;
  }
  static Heap* heap(const Value& v) { return v.u_.h; }
  // A short text in the value itself: text_, aux_ and u_ lie end to end.
  static Value small(Kind k, std::string_view s) {
    // The copy below runs across three fields as if they were one array, so the layout must be
    // exactly this. Bytes 2 to 15 give room for 14 bytes of text, which `small_size` must not
    // exceed.
    static_assert(offsetof(Value, text_) == 2 && offsetof(Value, aux_) == 4 &&
                  offsetof(Value, u_) == 8 && sizeof(Value) == 16);
    Value v(k);
    // Storing the size plus one leaves 0 to mean "not held inside". The empty text is stored as 1
    // and "abc" as 4.
    v.small_ = static_cast<std::uint8_t>(s.size() + 1);
    if (!s.empty()) std::memcpy(reinterpret_cast<char*>(&v) + 2, s.data(), s.size());
    return v;
  }
};

Value Value::string(std::string_view s) {
  if (s.size() <= small_size) return ValueAccess::small(Kind::string, s);
  return ValueAccess::make(Kind::string, new_string(s));
}

// Gives out a buffer that is not filled yet: the caller must write all `size` bytes through `data`
// before the value is read. The text goes on the heap however short it is, so code that compares
// texts cannot assume that short ones are held inside.
Value Value::text(Kind k, std::size_t size, char*& data) {
  void* p = ::operator new(sizeof(StringObj) + size);
  auto* o = new (p) StringObj();
  o->size = size;
  data = o->data();
  return ValueAccess::make(k == Kind::bytes ? Kind::bytes : Kind::string, o);
}

Value Value::bytes(std::string_view s) {
  if (s.size() <= small_size) return ValueAccess::small(Kind::bytes, s);
  return ValueAccess::make(Kind::bytes, new_string(s));
}

Value Value::list(std::vector<Value> items) {
  auto* o = new ListObj();
  // The mark is set while the list is built, so `owned_copy` can later tell from the outermost
  // object whether anything inside needs copying. This has to happen before the items are moved
  // away.
  for (const auto& v : items)
    if (v.holds_pinned()) o->holds_pinned = 1;
  o->items = std::move(items);
  return ValueAccess::make(Kind::list, o);
}

Value Value::map(std::vector<std::pair<Value, Value>> entries) {
  MapBuilder b(entries.size());
  // When a key occurs twice the first entry stays and the later one is dropped without notice.
  // Callers that need an error for duplicates have to use `MapBuilder::add` and look at its
  // result.
  for (auto& [k, v] : entries) (void)b.add(std::move(k), std::move(v));
  return std::move(b).build();
}

Value Value::error(std::string message) {
  auto* o = new ErrorObj();
  o->message = std::move(message);
  return ValueAccess::make(Kind::error, o);
}

// Makes the same kind of object as `error`, plus the reason. With `Stop::none` the result is an
// ordinary error, which `Unpinner::leaf` uses to copy both sorts in one way.
Value Value::stopped(Stop why, std::string message) {
  auto* o = new ErrorObj();
  o->message = std::move(message);
  o->stop = why;
  return ValueAccess::make(Kind::error, o);
}

Stop Value::stop() const {
  return kind_ == Kind::error ? static_cast<const ErrorObj*>(u_.h)->stop : Stop::none;
}

std::size_t Value::code_points() const {
  if (small_) {
    std::size_t count = 0;
    // Counts the bytes that do not continue a character: "é" is C3 A9, and only C3 counts. Short
    // texts are counted anew on each call, as there is no place to keep the result.
    for (char c : as_string()) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
  }
  auto* o = static_cast<const StringObj*>(u_.h);
  // A negative number means not counted yet. Two threads may both count, but they store the same
  // number, so relaxed order is enough.
  auto n = o->points.load(std::memory_order_relaxed);
  if (n < 0) {
    std::size_t count = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(o->data());
    for (std::size_t i = 0; i < o->size; ++i) count += (p[i] & 0xC0) != 0x80;
    n = static_cast<std::int64_t>(count);
    o->points.store(n, std::memory_order_relaxed);
  }
  return static_cast<std::size_t>(n);
}

const std::string& Value::message() const {
  // Valid only for a value of kind error; the kind is not checked here.
  return static_cast<const ErrorObj*>(u_.h)->message;
}

namespace {

// Whether `v` is the last holder of a list or map: then the object is taken
// out of `v` (left null) and handed back, to be freed by the caller's loop.
Heap* last_container(Value& v) {
  if (!(v.is(Kind::list) || v.is(Kind::map))) return nullptr;
  Heap* h = const_cast<Heap*>(v.heap());
  if (h->pinned || h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    if (!h->pinned) h->refs.fetch_add(1, std::memory_order_relaxed);  // still held elsewhere
    return nullptr;
  }
  return h;
}

}  // namespace

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::string:
    case Kind::bytes: {
      // Only a text on the heap may get here. For one held inside, `u_` contains characters and
      // not a pointer.
      auto* o = static_cast<StringObj*>(u_.h);
      o->~StringObj();
      ::operator delete(o);
      return;
    }
    case Kind::error:
      delete static_cast<ErrorObj*>(u_.h);
      return;
    case Kind::list:
    case Kind::map:
      break;
    default:
      return;
  }
  // Containers are freed from a list of their own, not by recursion, so a
  // value nested many thousands deep never exhausts the stack. A child list
  // or map whose last holder is being freed joins the list instead of being
  // freed inside its parent.
  std::vector<std::pair<Kind, Heap*>> dying;
  std::pair<Kind, Heap*> next{kind_, u_.h};
  for (;;) {
    auto take = [&](Value& child) {
      if (Heap* h = last_container(child)) {
        dying.emplace_back(child.kind_, h);
        // The object now belongs to the work list. The child is turned into null so that its
        // destructor, run when the parent is deleted below, does not release the object a second
        // time.
        child.kind_ = Kind::null, child.small_ = 0;
      }
    };
    if (next.first == Kind::list) {
      auto* o = static_cast<ListObj*>(next.second);
      for (auto& item : o->items) take(item);
      delete o;
    } else {
      auto* o = static_cast<MapObj*>(next.second);
      // Only the values are taken. Valid keys are bools, numbers and strings, which cannot nest,
      // so their own destructors are enough.
      for (auto& entry : o->entries) take(entry.second);
      delete o;
    }
    if (dying.empty()) return;
    next = dying.back();
    dying.pop_back();
  }
}

namespace {

// Copies the pinned parts of a value; a part held many times (a constant
// list put in every element of another) is copied once and shared by the
// copy as by the original, so the copy is never larger than what it copies.
class Unpinner {
 public:
  Value copy(const Value& v) {
    // Parts without anything pinned are shared with the original, not copied, so an ordinary
    // result costs no more than this test.
    if (!v.holds_pinned()) return v;
    const Heap* h = v.heap();
    if (auto it = done_.find(h); it != done_.end()) return it->second;
    Value c = build(v);
    // The object's address is the key. It cannot be reused for something else meanwhile, because
    // the original stays alive during the whole copy.
    done_.emplace(h, c);
    return c;
  }

  // Texts are copied whether or not they are pinned. An error keeps its stop reason, so a copied
  // stop still stops the evaluation. Other kinds are returned as they are.
  static Value leaf(const Value& v) {
    switch (v.kind()) {
      case Kind::string:
        return Value::string(v.as_string());
      case Kind::bytes:
        return Value::bytes(v.as_string());
      case Kind::error:
        return Value::stopped(v.stop(), v.message());
      default:
        return v;
    }
  }

 private:
  Value build(const Value& v) {
    if (v.is(Kind::list)) {
      std::vector<Value> items;
      items.reserve(v.as_list().size());
      for (const auto& e : v.as_list()) items.push_back(copy(e));
      return Value::list(std::move(items));
    }
    if (v.is(Kind::map)) {
      MapBuilder b(v.as_map().entries.size());
      // The result of `add` can be ignored because keys taken from a finished map are already
      // distinct.
      for (const auto& [k, e] : v.as_map().entries) (void)b.add(copy(k), copy(e));
      return std::move(b).build();
    }
    return leaf(v);
  }

  std::unordered_map<const Heap*, Value> done_;
};

}  // namespace

Value Value::owned_copy() const {
  // A single text or error needs no table of finished copies, so it skips the `Unpinner` object.
  if (!is(Kind::list) && !is(Kind::map)) return Unpinner::leaf(*this);
  return Unpinner().copy(*this);
}

// Marks the object and everything below it. From then on `last_container` neither counts nor frees
// these objects, so whoever pinned them must keep them alive and unpin them before they are to be
// freed.
void Value::pin() const {
  if (!on_heap()) return;
  u_.h->pinned = 1;
  if (kind_ == Kind::list) {
    for (const auto& v : as_list()) v.pin();
  } else if (kind_ == Kind::map) {
    for (const auto& [k, v] : as_map().entries) k.pin(), v.pin();
  }
}

void Value::unpin() const {
  if (!on_heap()) return;
  if (kind_ == Kind::list) {
    for (const auto& v : as_list()) v.unpin();
  } else if (kind_ == Kind::map) {
    for (const auto& [k, v] : as_map().entries) k.unpin(), v.unpin();
  }
  u_.h->pinned = 0;
  // With all the parts unpinned nothing pinned is left below, so this mark goes too.
  u_.h->holds_pinned = 0;
}

// ---- map keys

bool valid_key(const Value& v) {
  // A double cannot be a key, but it can look one up: `hash_key` and `same_key` let 1.0 find the
  // key 1.
  switch (v.kind()) {
    case Kind::boolean:
    case Kind::int_:
    case Kind::uint:
    case Kind::string:
      return true;
    default:
      return false;
  }
}

namespace {

// A table slot is picked by the low bits of the hash alone. Folding the high bits down keeps keys
// that differ only up there, such as multiples of 1024, from all landing in the same slot.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Used by `hash_key` for string keys and directly by the string form of `MapObj::find`. Both have
// to go through this function, or keys stored by one would be missed by the other.
std::uint64_t hash_bytes(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return mix(h);
}

}  // namespace

std::uint64_t hash_key(const Value& v) {
  switch (v.kind()) {
    case Kind::boolean:
      return mix(v.as_bool() ? 0x1234 : 0x5678);
    case Kind::int_:
      // The int 1 and the uint 1 get the same hash, as they are the same key. -1 shares its hash
      // with the largest uint, and `same_key` tells those two apart.
      return mix(static_cast<std::uint64_t>(v.as_int()));
    case Kind::uint:
      return mix(v.as_uint());
    case Kind::double_: {
      // Only a double that equals an int or uint can find a key.
      double d = v.as_double();
      // The range is tested before the cast, since casting a double that does not fit is
      // undefined. 1.0 gets the hash of the int 1, 1.5 fails the `trunc` test, and NaN fails every
      // comparison.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d))
        return mix(static_cast<std::uint64_t>(static_cast<std::int64_t>(d)));
      // Whole numbers from 2^63 up to, but not including, 2^64 fit only a uint.
      if (d >= 0 && d < 18446744073709551616.0 && d == std::trunc(d))
        return mix(static_cast<std::uint64_t>(d));
      return 0;
    }
    case Kind::string:
      return hash_bytes(v.as_string());
    default:
      return 0;
  }
}

bool same_key(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Kind::string:
      return b.is(Kind::string) && same_text(a.as_string(), b.as_string());
    case Kind::boolean:
      return b.is(Kind::boolean) && a.as_bool() == b.as_bool();
    case Kind::int_:
    case Kind::uint:
    case Kind::double_:
      // Numbers match across kinds. NaN makes `compare` return 2, so it never matches a key, and a
      // bool never matches a number.
      return (b.is(Kind::int_) || b.is(Kind::uint) || b.is(Kind::double_)) && compare(a, b) == 0;
    default:
      return false;
  }
}

namespace {

// Up to this many entries a map has no index and is searched one by one. An empty index vector is
// what tells `lookup` and `find` to do that.
constexpr std::size_t index_threshold = 8;

void index_insert(std::vector<std::uint32_t>& index,
                  const std::vector<std::pair<Value, Value>>& entries, std::uint32_t at) {
  // The table size must be a power of two for this mask to work. Slots hold the entry's position
  // plus one, so that 0 can mean free: entry 0 is stored as 1. The caller must make sure that the
  // key is new and that a free slot exists, or the probing would not end.
  std::size_t mask = index.size() - 1;
  std::size_t i = hash_key(entries[at].first) & mask;
  while (index[i] != 0) i = (i + 1) & mask;
  index[i] = at + 1;
}

void rebuild(std::vector<std::uint32_t>& index,
             const std::vector<std::pair<Value, Value>>& entries) {
  // The table gets at least two slots per entry: 9 entries need 18, which doubling from 16 takes
  // to 32.
  std::size_t n = 16;
  while (n < entries.size() * 2) n *= 2;
  index.assign(n, 0);
  for (std::uint32_t i = 0; i < entries.size(); ++i) index_insert(index, entries, i);
}

const Value* lookup(const std::vector<std::uint32_t>& index,
                    const std::vector<std::pair<Value, Value>>& entries, const Value& key) {
  if (index.empty()) {
    for (const auto& [k, v] : entries)
      if (same_key(k, key)) return &v;
    return nullptr;
  }
  std::size_t mask = index.size() - 1;
  // Probing ends at the first free slot. That is sound because entries are never removed from the
  // table, and one is sure to come because at most half of the slots are in use.
  for (std::size_t i = hash_key(key) & mask; index[i] != 0; i = (i + 1) & mask) {
    const auto& e = entries[index[i] - 1];
    if (same_key(e.first, key)) return &e.second;
  }
  return nullptr;
}

}  // namespace

const Value* MapObj::find(const Value& key) const {
  return lookup(index, entries, key);
}

const Value* MapObj::find(std::string_view key) const {
  if (index.empty()) {
    for (const auto& [k, v] : entries)
      if (k.is(Kind::string) && same_text(k.as_string(), key)) return &v;
    return nullptr;
  }
  std::size_t mask = index.size() - 1;
  // Finds a string key without building a `Value` for it. Keys of other kinds can lie on the same
  // probe path, hence the kind test below.
  for (std::size_t i = hash_bytes(key) & mask; index[i] != 0; i = (i + 1) & mask) {
    const auto& e = entries[index[i] - 1];
    if (e.first.is(Kind::string) && same_text(e.first.as_string(), key)) return &e.second;
  }
  return nullptr;
}

void MapObj::build_index() {
  // To be called once all the entries are in place: an entry appended later would not be found
  // through the index.
  if (entries.size() > index_threshold) rebuild(index, entries);
}

bool MapBuilder::add(Value key, Value value) {
  // False means that the key was there already; the old entry stays and the new value is dropped.
  if (lookup(index_, entries_, key)) return false;
  add_new(std::move(key), std::move(value));
  return true;
}

// For callers that know the key is new. A duplicate would not be noticed here and would stay in
// the map as a second entry.
void MapBuilder::add_new(Value key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
  if (entries_.size() > index_threshold) {
    // The ninth entry finds an empty index and builds one of 32 slots. Entries 10 to 16 are
    // inserted singly, and the 17th needs 34 slots, so the table is rebuilt with 64.
    if (index_.size() < entries_.size() * 2)
      rebuild(index_, entries_);
    else
      index_insert(index_, entries_, static_cast<std::uint32_t>(entries_.size() - 1));
  }
}

Value MapBuilder::build() && {
  auto* o = new MapObj();
  // Has to run before the entries are moved out. The index stays valid after the move, because it
  // stores positions and not pointers.
  for (const auto& [k, v] : entries_)
    if (k.holds_pinned() || v.holds_pinned()) o->holds_pinned = 1;
  o->entries = std::move(entries_);
  o->index = std::move(index_);
  return ValueAccess::make(Kind::map, o);
}

// ---- equality and order

namespace {

// -1, 0, 1; 2 for NaN.
int cmp_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return 2;
  return a < b ? -1 : a > b ? 1 : 0;
}

int cmp_int_uint(std::int64_t a, std::uint64_t b) {
  // A negative int must be handled before the cast, which would make -1 the largest uint.
  if (a < 0) return -1;
  auto ua = static_cast<std::uint64_t>(a);
  return ua < b ? -1 : ua > b ? 1 : 0;
}

// Beyond the int (uint) range the double decides; within it, the integer is
// taken as a double, as CEL implementations commonly compare.
int cmp_int_double(std::int64_t a, double b) {
  if (std::isnan(b)) return 2;
  if (b < -9223372036854775808.0) return 1;
  if (b > 9223372036854775807.0) return -1;
  // Ints beyond 2^53 are rounded here, so 9007199254740993 compares equal to the double
  // 9007199254740992.0.
  return cmp_double(static_cast<double>(a), b);
}

int cmp_uint_double(std::uint64_t a, double b) {
  if (std::isnan(b)) return 2;
  if (b < 0) return 1;
  if (b > 18446744073709551615.0) return -1;
  return cmp_double(static_cast<double>(a), b);
}

template <class T>
int three(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

// Gives -1, 0 or 1 for the order, 2 when a NaN is involved, and -2 when the kinds have no order
// between them. Callers must test for exact results: `< 0` would also accept -2, and `> 0` would
// accept NaN.
int compare(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Kind::int_:
      switch (b.kind()) {
        case Kind::int_:
          return three(a.as_int(), b.as_int());
        case Kind::uint:
          return cmp_int_uint(a.as_int(), b.as_uint());
        case Kind::double_:
          return cmp_int_double(a.as_int(), b.as_double());
        default:
          return -2;
      }
    case Kind::uint:
      switch (b.kind()) {
        case Kind::int_:
          // A plain minus will do, since no NaN can occur between two integers.
          return -cmp_int_uint(b.as_int(), a.as_uint());
        case Kind::uint:
          return three(a.as_uint(), b.as_uint());
        case Kind::double_: {
          int c = cmp_uint_double(a.as_uint(), b.as_double());
          return c;
        }
        default:
          return -2;
      }
    case Kind::double_:
      switch (b.kind()) {
        case Kind::int_: {
          int c = cmp_int_double(b.as_int(), a.as_double());
          // The operands are swapped, so the sign is turned around. 2 has to stay as it is,
          // because -2 would mean kinds that cannot be compared.
          return c == 2 ? 2 : -c;
        }
        case Kind::uint: {
          int c = cmp_uint_double(b.as_uint(), a.as_double());
          return c == 2 ? 2 : -c;
        }
        case Kind::double_:
          return cmp_double(a.as_double(), b.as_double());
        default:
          return -2;
      }
    case Kind::string:
    case Kind::bytes:
      if (b.kind() != a.kind()) return -2;
      {
        // Compares bytes as unsigned, which for valid UTF-8 is also the order of the code points.
        int c = a.as_string().compare(b.as_string());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
      }
    case Kind::boolean:
      if (!b.is(Kind::boolean)) return -2;
      return three(int(a.as_bool()), int(b.as_bool()));
    case Kind::duration:
    case Kind::timestamp:
      if (b.kind() != a.kind()) return -2;
      {
        auto x = a.as_instant(), y = b.as_instant();
        if (x.seconds != y.seconds) return three(x.seconds, y.seconds);
        return three(x.nanos, y.nanos);
      }
    default:
      // Null, lists, maps, types and errors have no order, not even against their own kind, so
      // null compared with null gives -2. Equality of these is decided in `equal`.
      return -2;
  }
}

namespace {

// Equality of two values that are not both containers.
bool equal_leaf(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Kind::string:
    case Kind::bytes:
      return b.kind() == a.kind() && same_text(a.as_string(), b.as_string());
    case Kind::null:
      return b.is_null();
    case Kind::int_:
    case Kind::uint:
    case Kind::double_:
      // NaN gives 2 here, so it is not equal to itself, while 1, 1u and 1.0 are equal to one
      // another.
      return compare(a, b) == 0;
    case Kind::type:
      return b.is(Kind::type) && a.as_type() == b.as_type();
    case Kind::error:
    case Kind::list:
    case Kind::map:
      // An error equals nothing, itself included. A list or map on the left cannot equal a leaf on
      // the right.
      return false;
    default:
      return compare(a, b) == 0;
  }
}

}  // namespace

bool equal(const Value& a, const Value& b) {
  if (!a.is(Kind::list) && !a.is(Kind::map)) return equal_leaf(a, b);
  // Containers compare through a list of pairs still to compare, not by
  // recursion: a deeply nested value cannot exhaust the stack.
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->is(Kind::list)) {
      if (!y->is(Kind::list)) return false;
      auto xs = x->as_list(), ys = y->as_list();
      // Sizes are compared before any element, so lists of different length never cost a walk.
      if (xs.size() != ys.size()) return false;
      for (std::size_t i = 0; i < xs.size(); ++i) {
        // Leaves are compared at once and containers are put off, so a differing leaf ends the
        // work before this list's nested parts are opened. The kind of the right-hand side is
        // checked when the pair is taken up.
        if (xs[i].is(Kind::list) || xs[i].is(Kind::map))
          todo.emplace_back(&xs[i], &ys[i]);
        else if (!equal_leaf(xs[i], ys[i]))
          return false;
      }
    } else if (x->is(Kind::map)) {
      if (!y->is(Kind::map)) return false;
      const auto& xm = x->as_map();
      const auto& ym = y->as_map();
      // With equal sizes and distinct keys, finding every key of one map in the other proves that
      // the key sets are the same. The order of entries plays no part.
      if (xm.entries.size() != ym.entries.size()) return false;
      for (const auto& [k, v] : xm.entries) {
        const Value* w = ym.find(k);
        if (!w) return false;
        if (v.is(Kind::list) || v.is(Kind::map))
          todo.emplace_back(&v, w);
        else if (!equal_leaf(v, *w))
          return false;
      }
    } else if (!equal_leaf(*x, *y)) {
      return false;
    }
  }
  return true;
}

// ---- text forms

std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits, laid out as %g would: exponent form below
  // 1e-4 and from 1e21 on.
  char digits[32];
  auto r = std::to_chars(digits, digits + sizeof digits, d, std::chars_format::scientific);
  std::string_view sci(digits, static_cast<std::size_t>(r.ptr - digits));
  auto e = sci.find('e');
  // The exponent is taken from the shortest digits just written, for example "1.5e+03", and `atoi`
  // reads "+03" as 3.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 21) {
    std::string out(sci.substr(0, e));
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ax = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 0.00001 becomes "1e-05", while 0.0001 is still written
    // in full.
    if (ax < 10) out += '0';
    out += std::to_string(ax);
    return out;
  }
  char fixed[400];
  auto f = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
  return std::string(fixed, f.ptr);
}

std::string format_duration(Instant d) {
  std::string out;
  // Either part can carry the sign. Minus half a second has 0 seconds and -500000000 nanos, and is
  // written "-0.5s".
  bool negative = d.seconds < 0 || d.nanos < 0;
  // Negated as unsigned, so that the smallest int64 does not overflow.
  std::uint64_t s = d.seconds < 0 ? 0 - static_cast<std::uint64_t>(d.seconds)
                                  : static_cast<std::uint64_t>(d.seconds);
  std::uint32_t n = static_cast<std::uint32_t>(d.nanos < 0 ? -d.nanos : d.nanos);
  if (negative) out += '-';
  out += std::to_string(s);
  if (n != 0) {
    char frac[16];
    // Nine digits are written and trailing zeros dropped: 500000000 becomes ".5". As `n` is not
    // zero, the trimming stops at a digit and never reaches the point.
    std::snprintf(frac, sizeof frac, ".%09u", n);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 's';
  return out;
}

std::string format_timestamp(Instant t) {
  // Division rounds toward zero, so negative times are shifted first to round down. One second
  // before 1970 gives day -1 and a rest of 86399, which is 1969-12-31T23:59:59Z.
  std::int64_t days = t.seconds >= 0 ? t.seconds / 86400 : (t.seconds - 86399) / 86400;
  std::int64_t rest = t.seconds - days * 86400;
  auto c = time::civil_from_days(days);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld",
                static_cast<long long>(c.year), static_cast<long long>(c.month),
                static_cast<long long>(c.day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  std::string out(buffer);
  if (t.nanos != 0) {
    // 120000000 nanos start as ".120000000" and are cut to ".120". The size test in the loop keeps
    // at least one group of three digits.
    std::snprintf(buffer, sizeof buffer, ".%09d", t.nanos);
    std::string f(buffer);
    // Fractions in groups of three digits, as RFC 3339 writers usually do.
    while (f.size() > 4 && f.compare(f.size() - 3, 3, "000") == 0) f.resize(f.size() - 3);
    out += f;
  }
  out += 'Z';
  return out;
}

namespace {

void debug_string(std::string& out, std::string_view s, bool bytes) {
  out += bytes ? "b\"" : "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // In a string, bytes from 0x80 on pass through so that UTF-8 stays readable. In a bytes
        // value they are escaped, so the two bytes of "é" appear as \xc3\xa9.
        if (c < 0x20 || c == 0x7f || (bytes && c >= 0x80)) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
}

// Deeper than this, a list or map is written as "..." (the notation is for
// messages; recursion stays within the stack).
constexpr int debug_depth = 200;

void debug_into(std::string& out, const Value& v, std::size_t cap, int depth = 0) {
  // Only containers are cut off by depth. The outermost value has depth 0, and leaves are written
  // at any level.
  if (depth > debug_depth && (v.is(Kind::list) || v.is(Kind::map))) {
    out += "...";
    return;
  }
  switch (v.kind()) {
    case Kind::null:
      out += "null";
      break;
    case Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case Kind::int_:
      out += std::to_string(v.as_int());
      break;
    case Kind::uint:
      out += std::to_string(v.as_uint()) + "u";
      break;
    case Kind::double_: {
      auto s = format_double(v.as_double());
      // A whole double such as 3 gets ".0" so that it does not look like an int. The letters
      // searched for cover exponents, NaN and Infinity, which must stay without it.
      if (s.find_first_of(".eNI") == std::string::npos) s += ".0";
      out += s;
      break;
    }
    case Kind::string:
      debug_string(out, v.as_string(), false);
      break;
    case Kind::bytes:
      debug_string(out, v.as_string(), true);
      break;
    case Kind::list: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_list()) {
        // The cap is tested only between elements, so one long string can still overshoot it, and
        // the closing brackets are always written. The exact cut is made in `debug`.
        if (out.size() > cap) break;
        if (!first) out += ", ";
        first = false;
        debug_into(out, e, cap, depth + 1);
      }
      out += ']';
      break;
    }
    case Kind::map: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_map().entries) {
        if (out.size() > cap) break;
        if (!first) out += ", ";
        first = false;
        debug_into(out, k, cap, depth + 1);
        out += ": ";
        debug_into(out, e, cap, depth + 1);
      }
      out += '}';
      break;
    }
    case Kind::duration:
      out += "duration(\"" + format_duration(v.as_instant()) + "\")";
      break;
    case Kind::timestamp:
      out += "timestamp(\"" + format_timestamp(v.as_instant()) + "\")";
      break;
    case Kind::type:
      out += type_name(v.as_type());
      break;
    case Kind::error:
      out += "error(" + text::quoted(v.message()) + ")";
      break;
  }
}

}  // namespace

std::string debug(const Value& v) {
  std::string out;
  // No limit on size applies here, but the depth limit still does.
  debug_into(out, v, SIZE_MAX);
  return out;
}

std::string debug(const Value& v, std::size_t max_bytes) {
  std::string out;
  debug_into(out, v, max_bytes);
  if (out.size() > max_bytes) {
    // The loop below steps back over continuation bytes, so a character is never cut in half. A
    // string value "é" with a cap of 2 would be cut inside the é and keeps only the opening quote.
    // The dots come on top, so the result can be three bytes longer than `max_bytes`.
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
    out += "...";
  }
  return out;
}

}  // namespace velmo_core::cel
