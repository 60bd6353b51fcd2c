/*
 * Keeps a log entry as one block of text plus the offset and size of each part, and turns it into
 * JSON or into the texts that the writer binds. A new entry starts in the constructor, which reads
 * the clock and stores the message; the chained builders then append ids and details to the block.
 * `Logs::log` masks the details last, just before queuing. Rows read back come through
 * `Stored::entry` instead, which keeps the time as text and leaves `stamp_` negative, the mark by
 * which `ts` tells the two apart.
 */
#include "velmo_core/logs/entry.hpp"

#include <chrono>

#include "velmo_core/logs/redact.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::logs {

namespace {

// The index of the match becomes the enumerator, so `names` must follow the order of the enum
// without gaps: "warning" is at index 2, which is `Level::warning`.
template <class T, std::size_t N>
std::optional<T> find(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return T(static_cast<typename T::Value>(i));
  }
  return std::nullopt;
}

// Never negative, even with a clock before 1970: a negative `stamp_` would make `ts` take a new
// entry for one read back and return its unset text.
std::int64_t clock_millis() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() <= 0) return 0;
  return duration_cast<milliseconds>(since).count();
}

// Text that reaches the log must be UTF-8: whether it is, looked at without
// a copy (nearly all of it is, and most of it ASCII).
bool utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  // The check can start at the first byte past ASCII, since an ASCII byte is never part of a
  // longer UTF-8 sequence.
  return i == text.size() || text::valid_utf8(text.substr(i));
}

// Room an entry's block is made with beyond its message: enough for the ids
// and the usual details, so that a chain of builders allocates once.
constexpr std::size_t usual_room = 384;

}  // namespace

std::optional<Level> Level::named(std::string_view name) {
  return find<Level>(names, name);
}

std::optional<Kind> Kind::named(std::string_view name) {
  return find<Kind>(names, name);
}

Kind Kind::parse(std::string_view name) {
  return named(name).value_or(Kind::request);
}

void to_json(json::Value& out, Level level) {
  out = std::string(level.name());
}
void to_json(json::Value& out, Kind kind) {
  out = std::string(kind.name());
}

std::string_view stamp(std::int64_t millis, std::array<char, 32>& buffer) {
  if (millis < 0) millis = 0;
  const std::int64_t seconds = millis / 1000;
  // Entries come many to a second: the date and time of the last second
  // seen on this thread is kept.
  thread_local std::int64_t cached_second = -1;
  thread_local std::string cached;
  // Seconds are at least 0 here, so the initial -1 never matches and the first call on a thread
  // fills the cache.
  if (seconds != cached_second) {
    cached = time::format_utc(seconds).substr(0, 19);
    cached_second = seconds;
  }
  const std::size_t n = cached.size() < 19 ? cached.size() : 19;
  std::copy_n(cached.data(), n, buffer.data());
  // Zeros pad the milliseconds to three digits, so that stamps sort as text: 61,045 gives second
  // 61 and 45 ms, written "1970-01-01T00:01:01.045Z".
  const auto ms = static_cast<int>(millis % 1000);
  char* p = buffer.data() + n;
  *p++ = '.';
  *p++ = static_cast<char>('0' + ms / 100);
  *p++ = static_cast<char>('0' + ms / 10 % 10);
  *p++ = static_cast<char>('0' + ms % 10);
  *p++ = 'Z';
  return std::string_view(buffer.data(), static_cast<std::size_t>(p - buffer.data()));
}

std::string now_millis() {
  std::array<char, 32> buffer;
  return std::string(stamp(clock_millis(), buffer));
}

Entry::Entry(Level level, Kind kind, std::string_view message)
    : stamp_(clock_millis()), level_(level), kind_(kind) {
  if (message.size() <= string_limit && utf8(message)) {
    data_.reserve(message.size() + usual_room);
    set(message_, message);
    return;
  }
  // Repair comes before the cut because it can lengthen the text: one bad byte becomes the three
  // bytes of U+FFFD, so a message just within the limit may end up over it.
  const std::string text = truncate(
      utf8(message) ? std::string(message) : text::valid_or_replaced(message), string_limit);
  data_.reserve(text.size() + usual_room);
  set(message_, text);
}

void Entry::set_repaired(Part& p, std::string_view t) {
  if (utf8(t)) {
    set(p, t);
  } else {
    set(p, std::string_view(text::valid_or_replaced(t)));
  }
}

void Entry::set(Part& p, std::optional<std::string_view> t) {
  if (p.set) {
    if (p.at + p.size == data_.size()) {
      data_.resize(p.at);
    } else {
      // Set again while others follow it: the others move up.
      Chars kept;
      // With a message of 6 bytes at 0, a run of 4 at 6 and a user of 3 at 10, a new run of 8
      // bytes moves the user to 6 and goes in at 9, 17 bytes in all.
      kept.reserve(data_.size() - p.size + (t ? t->size() : 0));
      // Every `Part` of the entry must be listed here: one left out would lose its text and keep a
      // stale offset.
      Part* parts[] = {&ts_, &message_, &run_, &user_, &details_};
      for (Part* other : parts) {
        if (other == &p || !other->set) continue;
        const std::size_t at = kept.size();
        kept.append(data_, other->at, other->size);
        other->at = at;
      }
      data_ = std::move(kept);
    }
  }
  // An unset part has offset and size 0, so `view` gives an empty text for it; `insert` stores
  // empty details as NULL.
  p = Part{};
  if (!t) return;
  p.at = data_.size();
  p.size = t->size();
  p.set = true;
  data_.append(*t);
}

Entry Entry::run(std::string_view run_id) && {
  set_repaired(run_, run_id);
  return std::move(*this);
}

// None also clears a user set earlier in the chain, while an empty id still counts as set.
Entry Entry::user(std::optional<std::string_view> user_id) && {
  if (user_id) {
    set_repaired(user_, *user_id);
  } else {
    set(user_, std::nullopt);
  }
  return std::move(*this);
}

Entry Entry::details(const json::Value& details) && {
  set_details(details, true);
  return std::move(*this);
}

Entry Entry::details_as_given(const json::Value& details) && {
  set_details(details, false);
  return std::move(*this);
}

void Entry::set_details(const json::Value& details, bool redacting) {
  set(details_, std::nullopt);
  // `details` must not refer to this value, which may be freed here before it is read;
  // `mask_details` therefore works on a copy.
  details_value_.reset();
  // Taken after the old details are unset, since that can shorten or rebuild the block.
  const std::size_t at = data_.size();
  const bool faithful = append_text(details, redacting, data_);
  // Null details append nothing and so leave the part unset.
  if (data_.size() > at) details_ = Part{at, data_.size() - at, true};
  if (!faithful) {
    // The value kept beside the text is redacted too, or `details()` would give back what the text
    // hides.
    details_value_ =
        std::make_shared<const json::Value>(redacting ? redact(details) : json::Value(details));
  }
}

void Entry::mask_details(const std::vector<std::string>& names) {
  if (names.empty() || !details_.set) return;
  // A kept value means that the text may not show the keys as given, so the names are matched
  // against the value instead.
  if (!details_value_) {
    std::string out;
    switch (mask_text(details_text(), names, out)) {
      case Masked::unchanged:
        return;
      case Masked::masked:
        set(details_, out);
        return;
      case Masked::unreadable:
        break;
    }
  }
  json::Value value =
      details_value_ ? *details_value_ : json::Value::parse(details_text(), nullptr, false);
  // Text that can't be read can't be masked: nothing of it is kept.
  if (value.is_discarded()) value = nullptr;
  // Not redacted again: `details` has already done it, and `details_as_given` promises that
  // nothing is cut.
  set_details(mask(std::move(value), names), false);
}

std::string Entry::ts() const {
  std::array<char, 32> buffer;
  return std::string(ts(buffer));
}

std::string_view Entry::ts(std::array<char, 32>& buffer) const {
  if (stamp_ < 0) return view(ts_);
  return stamp(stamp_, buffer);
}

json::Value Entry::details() const {
  if (details_value_) return *details_value_;
  if (!details_.set) return nullptr;
  auto v = json::Value::parse(details_text(), nullptr, false);
  return v.is_discarded() ? json::Value() : v;
}

void to_json(json::Value& out, const Entry& entry) {
  out = json::Value::object();
  out["ts"] = entry.ts();
  out["level"] = entry.level();
  out["kind"] = entry.kind();
  if (auto run = entry.run_id()) out["runId"] = std::string(*run);
  if (auto user = entry.user_id()) out["userId"] = std::string(*user);
  out["message"] = std::string(entry.message());
  json::Value details = entry.details();
  if (!details.is_null()) out["details"] = std::move(details);
}

// The texts go in through `set` without repair, so they must already be UTF-8, as `row_entry`
// makes them.
Entry Stored::entry(std::string ts, Level level, Kind kind, std::optional<std::string> run_id,
                    std::optional<std::string> user_id, std::string message, json::Value details) {
  Entry e;
  e.level_ = level;
  e.kind_ = kind;
  e.data_.reserve(ts.size() + message.size() + (run_id ? run_id->size() : 0) +
                  (user_id ? user_id->size() : 0));
  e.set(e.ts_, ts);
  e.set(e.message_, message);
  e.set(e.run_, run_id ? std::optional<std::string_view>(*run_id) : std::nullopt);
  e.set(e.user_, user_id ? std::optional<std::string_view>(*user_id) : std::nullopt);
  e.set_details(details, false);
  return e;
}

}  // namespace velmo_core::logs
