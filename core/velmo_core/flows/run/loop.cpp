// The run entry and the step loop, the trace and the walks over JSON values
// that must not recurse (a flow can nest a value far deeper than the stack
// would take: ten levels a step, a step at a time).

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstring>
#include <ctime>
#include <span>

#include "velmo_core/cel/chrono.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/flows/run/run.hpp"
#include "velmo_core/flows/values.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::flows::run {

namespace {

using std::chrono::duration_cast;

// Characters of a traced value's JSON text kept before it is cut.
constexpr std::size_t trace_chars = 1'000;

// Compact JSON text as `json::dump` writes it, stopped once it holds more
// than `cap` characters (code points): the trace needs no more, and a value
// of megabytes costs what its first thousand characters cost.
class Prefix {
 public:
  explicit Prefix(std::size_t cap) : cap_(cap) { out_.reserve(cap + 8); }

  // Writes `v`; false when the text was cut at the cap.
  bool write(const json::Value& v) {
    value(v);
    while (!stack_.empty() && !full()) {
      Open& top = stack_.back();
      const json::Value& c = *top.v;
      if (c.is_array()) {
        const auto& items = c.get_ref<const json::Value::array_t&>();
        if (top.i == items.size()) {
          ascii("]");
          stack_.pop_back();
          continue;
        }
        if (top.i++ > 0) ascii(",");
        value(items[top.i - 1]);  // may push: `top` is not used after this
      } else {
        const auto& members = static_cast<const json::Value::object_t::Container&>(
            c.get_ref<const json::Value::object_t&>());
        if (top.i == members.size()) {
          ascii("}");
          stack_.pop_back();
          continue;
        }
        if (top.i++ > 0) ascii(",");
        const auto& member = members[top.i - 1];
        string(member.first);
        ascii(":");
        value(member.second);
      }
    }
    return !full();
  }

  // Writes the object of `members` in their order; false when cut.
  bool write(std::span<const Member> members) {
    ascii("{");
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) ascii(",");
      string(*members[i].first);
      if (full()) return false;
      ascii(":");
      if (!write(*members[i].second)) return false;
    }
    ascii("}");
    return !full();
  }

  const std::string& text() const { return out_; }

 private:
  struct Open {
    const json::Value* v;
    std::size_t i;
  };

  bool full() const { return chars_ > cap_; }

  // An ASCII character JSON writes unescaped.
  static bool as_is(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }

  static bool ascii_only(std::string_view s) {
    for (char ch : s) {
      if (static_cast<unsigned char>(ch) >= 0x80) return false;
    }
    return true;
  }

  void ascii(std::string_view s) {
    out_ += s;
    chars_ += s.size();
  }

  void value(const json::Value& v) {
    switch (v.type()) {
      case json::Value::value_t::array:
        ascii("[");
        if (v.empty()) {
          ascii("]");
        } else {
          stack_.push_back({&v, 0});
        }
        break;
      case json::Value::value_t::object:
        ascii("{");
        if (v.empty()) {
          ascii("}");
        } else {
          stack_.push_back({&v, 0});
        }
        break;
      case json::Value::value_t::string:
        string(v.get_ref<const std::string&>());
        break;
      case json::Value::value_t::boolean:
        ascii(v.get<bool>() ? "true" : "false");
        break;
      case json::Value::value_t::number_integer:
      case json::Value::value_t::number_unsigned: {
        char digits[24];
        auto end = v.is_number_unsigned()
                       ? std::to_chars(digits, digits + sizeof digits, v.get<std::uint64_t>()).ptr
                       : std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>()).ptr;
        ascii(std::string_view(digits, static_cast<std::size_t>(end - digits)));
        break;
      }
      case json::Value::value_t::number_float:
        // The library's own text, so a fraction reads exactly as dumped.
        ascii(v.dump());
        break;
      default:
        ascii("null");
        break;
    }
  }

  // A string as the library escapes it with ill-formed UTF-8 replaced; only
  // as many bytes as the characters still wanted can take (4 a character).
  void string(const std::string& whole) {
    std::size_t wanted = cap_ + 1 - std::min(chars_, cap_ + 1);
    std::string_view s(whole);
    if (s.size() > 4 * wanted + 4) s = s.substr(0, 4 * wanted + 4);
    std::string repaired;
    if (!ascii_only(s) && !text::valid_utf8(s)) {
      repaired = text::valid_or_replaced(s);
      s = repaired;
    }
    ascii("\"");
    for (std::size_t i = 0; i < s.size(); ++i) {
      // A run of characters written as they are goes in at once, up to the
      // character that fills the text: as if written one by one.
      std::size_t run = i;
      const std::size_t room = full() ? 0 : cap_ + 1 - chars_;
      const std::size_t stop = i + std::min(s.size() - i, room);
      while (run < stop && as_is(s[run])) ++run;
      if (run > i) {
        out_.append(s.data() + i, run - i);
        chars_ += run - i;
        if (full()) return;
        i = run;
        if (i == s.size()) break;
      }
      const char ch = s[i];
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          ascii("\\\"");
          break;
        case '\\':
          ascii("\\\\");
          break;
        case '\b':
          ascii("\\b");
          break;
        case '\f':
          ascii("\\f");
          break;
        case '\n':
          ascii("\\n");
          break;
        case '\r':
          ascii("\\r");
          break;
        case '\t':
          ascii("\\t");
          break;
        default:
          if (c < 0x20) {
            ascii(fmt::format("\\u{:04x}", c));
          } else {
            out_ += ch;
            if ((c & 0xC0) != 0x80) ++chars_;
          }
      }
      if (full()) return;
    }
    ascii("\"");
  }

  std::size_t cap_;
  std::size_t chars_ = 0;
  std::string out_;
  std::vector<Open> stack_;
};

// `size`, stopped as soon as it passes `cap`.
std::uint64_t size_until(const json::Value& v, std::uint64_t cap) {
  // Most values a step computes are scalars: no stack for them.
  if (v.is_string()) return v.get_ref<const std::string&>().size() + 2;
  if (!v.is_structured()) return 8;
  std::uint64_t total = 0;
  // The value's own containers are walked from here: a flat one (a trace
  // entry's arguments, a record) takes no stack from the heap.
  std::vector<const json::Value*> todo;
  const json::Value* x = &v;
  for (;;) {
    switch (x->type()) {
      case json::Value::value_t::string:
        total += x->get_ref<const std::string&>().size() + 2;
        break;
      case json::Value::value_t::array: {
        const auto& items = x->get_ref<const json::Value::array_t&>();
        total += 2 + items.size();
        for (const auto& item : items) {
          if (item.is_structured()) {
            todo.push_back(&item);
          } else {
            total += item.is_string() ? item.get_ref<const std::string&>().size() + 2 : 8;
          }
        }
        break;
      }
      case json::Value::value_t::object: {
        const auto& members = x->get_ref<const json::Value::object_t&>();
        total += 2;
        for (const auto& [key, item] : members) {
          total += key.size() + 3;
          if (item.is_structured()) {
            todo.push_back(&item);
          } else {
            total += item.is_string() ? item.get_ref<const std::string&>().size() + 2 : 8;
          }
        }
        break;
      }
      default:
        total += 8;
    }
    if (todo.empty() || total > cap) return total;
    x = todo.back();
    todo.pop_back();
  }
}

// Adds to `total` a bound on the characters of a text's JSON form: its
// bytes and quotes and 5 more for each byte escaped as "\u00XX". Stops
// counting once `total` is past `cap`.
void add_quoted(const std::string& s, std::size_t& total, std::size_t cap) {
  total += 2 + s.size();
  if (total > cap) return;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20) {
      total += 5;
    } else if (c == '"' || c == '\\') {
      total += 1;
    }
  }
}

// A bound on the characters of the compact JSON text of `v`, read off the
// value without writing it (a number has at most 25, a text as
// `add_quoted` counts it), when it is at most `cap`; else, or when unsure
// (a value nested deeper than the walk looks), `cap` + 1.
std::size_t text_bound(const json::Value& v, std::size_t cap) {
  std::size_t total = 0;
  auto text = [&](const std::string& s) { add_quoted(s, total, cap); };
  struct Open {
    const json::Value* v;
    std::size_t i;
  };
  constexpr std::size_t deepest = 16;
  std::array<Open, deepest> open;
  std::size_t depth = 0;
  // Counts a value's own characters; a container is opened for its items.
  auto value = [&](const json::Value& x) -> bool {
    switch (x.type()) {
      case json::Value::value_t::string:
        text(x.get_ref<const std::string&>());
        return true;
      case json::Value::value_t::array:
      case json::Value::value_t::object:
        total += 2 + (x.empty() ? 0 : x.size() - 1);
        if (x.empty()) return true;
        if (depth == deepest) return false;  // unsure
        open[depth++] = {&x, 0};
        return true;
      default:
        total += 25;
        return true;
    }
  };
  if (!value(v)) return cap + 1;
  while (depth > 0 && total <= cap) {
    Open& top = open[depth - 1];
    const json::Value& c = *top.v;
    if (top.i == c.size()) {
      --depth;
      continue;
    }
    const std::size_t i = top.i++;
    if (c.is_array()) {
      if (!value(c.get_ref<const json::Value::array_t&>()[i])) return cap + 1;
    } else {
      const auto& member = static_cast<const json::Value::object_t::Container&>(
          c.get_ref<const json::Value::object_t&>())[i];
      text(member.first);
      total += 1;
      if (!value(member.second)) return cap + 1;
    }
  }
  return total <= cap ? total : cap + 1;
}

// Whether the compact JSON text of `v` surely has at most `cap` characters.
bool surely_within(const json::Value& v, std::size_t cap) {
  return text_bound(v, cap) <= cap;
}

// Disposes of the values of the variables from `from` on, then of them.
void dispose_from(std::vector<Variable>& variables, std::size_t from) {
  for (std::size_t i = from; i < variables.size(); ++i) dispose(variables[i].second.json);
  variables.erase(variables.begin() + static_cast<std::ptrdiff_t>(from), variables.end());
}

// Where the first `trace_chars` characters of `t` end.
std::size_t traced_end(std::string_view t) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < t.size(); ++end) {
    if ((static_cast<unsigned char>(t[end]) & 0xC0) != 0x80 && chars++ == trace_chars) break;
  }
  return end;
}

// The traced form of a text the writer cut. It stops a few characters past
// the cap (an escape is written whole): keep exactly the first
// `trace_chars`.
std::string cut_written(const std::string& t) {
  return t.substr(0, traced_end(t)) + "\u2026";
}

// The traced form's text when the value is too long to be traced itself.
std::optional<std::string> cut_text(const json::Value& v) {
  if (surely_within(v, trace_chars)) return std::nullopt;
  Prefix prefix(trace_chars);
  if (prefix.write(v)) return std::nullopt;
  return cut_written(prefix.text());
}

// A text of a trace entry (the step's pointer, the failure) as long values
// are kept: its first `trace_chars` characters and "…" when it has more,
// ill-formed UTF-8 replaced as the value writer replaces it. A failure
// quotes the CEL text that failed, which may be a long one.
std::string cut_entry_text(std::string t) {
  if (t.size() <= trace_chars && text::valid_utf8(t)) return t;
  // The characters kept take at most 4 bytes each: no more of a long text
  // is looked at, so that a text of stray bytes is cut there too.
  constexpr std::size_t most = 4 * trace_chars + 4;
  std::string_view s(t);
  const bool whole = s.size() <= most;
  if (!whole) s = s.substr(0, most);
  std::string repaired;
  if (!text::valid_utf8(s)) {
    repaired = text::valid_or_replaced(s);
    s = repaired;
  }
  const std::size_t end = traced_end(s);
  if (whole && end == s.size()) return repaired.empty() ? t : repaired;
  // A new string of the cut's own length: one cut in place would keep the
  // whole text's buffer, megabytes for each entry of a long failure.
  std::string cut;
  cut.reserve(end + 3);
  cut.append(s.substr(0, end));
  cut += "\u2026";
  return cut;
}

// `traced` of a value no longer needed: kept as it is when it is short.
json::Value traced_moved(json::Value&& v) {
  auto cut = cut_text(v);
  return cut ? json::Value(std::move(*cut)) : std::move(v);
}

constexpr std::array<std::string_view, 6> event_names = {"input",   "record", "old",
                                                         "request", "event",  "user"};

// The run's `now`: a scheduled run's "at" when it reads as RFC 3339, else the
// system clock to the millisecond.
cel::Value now_of(const json::Value& event) {
  auto at = event.find("at");
  auto trigger = event.find("trigger");
  if (at != event.end() && at->is_string() && trigger != event.end() && *trigger == "schedule") {
    auto read = cel::parse_timestamp(at->get_ref<const std::string&>());
    if (read) return cel::Value::timestamp(*read);
  }
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::max<std::int64_t>(0, duration_cast<std::chrono::milliseconds>(since).count());
  return values::timestamp(ms / 1000, ms % 1000);
}

}  // namespace

// The JSON library's destructor moves a container's items into a stack it
// allocates, even when they are all scalars; an empty container needs none.
void dispose(json::Value& v) {
  if (!v.is_structured() || v.empty()) return;
  auto child = [](json::Value& c, std::size_t i) -> json::Value* {
    if (c.is_array()) {
      auto& items = c.get_ref<json::Value::array_t&>();
      return i < items.size() ? &items[i] : nullptr;
    }
    auto& members =
        static_cast<json::Value::object_t::Container&>(c.get_ref<json::Value::object_t&>());
    return i < members.size() ? &members[i].second : nullptr;
  };
  auto clear = [](json::Value& c) {
    if (c.is_array()) {
      c.get_ref<json::Value::array_t&>().clear();
    } else {
      static_cast<json::Value::object_t::Container&>(c.get_ref<json::Value::object_t&>()).clear();
    }
  };
  bool flat = true;
  for (std::size_t i = 0; json::Value* c = child(v, i); ++i) {
    if (c->is_structured() && !c->empty()) {
      flat = false;
      break;
    }
  }
  if (flat) return clear(v);
  struct Open {
    json::Value* v;
    std::size_t next;
  };
  // Most values nest a few levels (a trace entry, a record): their walk
  // takes no stack from the heap; a deeper one goes on in `deeper`.
  std::array<Open, 16> near;
  std::vector<Open> deeper;
  std::size_t depth = 0;
  auto at = [&](std::size_t i) -> Open& {
    return i < near.size() ? near[i] : deeper[i - near.size()];
  };
  auto push = [&](Open o) {
    if (depth < near.size()) {
      near[depth] = o;
    } else {
      deeper.push_back(o);
    }
    ++depth;
  };
  push({&v, 0});
  while (depth > 0) {
    Open& top = at(depth - 1);
    json::Value* inner = nullptr;
    while (json::Value* c = child(*top.v, top.next)) {
      ++top.next;
      if (c->is_structured() && !c->empty()) {
        inner = c;
        break;
      }
    }
    if (inner) {
      push({inner, 0});  // `top` is not used after this
      continue;
    }
    clear(*top.v);
    if (depth > near.size()) deeper.pop_back();
    --depth;
  }
}

// ---- values of the loop

Slot Slot::of(json::Value v) {
  return Slot{std::move(v), cel::Value(), nullptr, true};
}

void Slot::make_cel() const {
  cel = values::from_json(value());
  later = false;
}

Failure Failure::of(std::string at, store::Code code, std::string message) {
  return Failure{std::move(at), std::move(message), false, code};
}

Failure Failure::invalid(std::string at, std::string message) {
  return of(std::move(at), store::Code::invalid_argument, std::move(message));
}

Failure Failure::limit(std::string at, std::string message) {
  return Failure{std::move(at), std::move(message), true, store::Code::resource_exhausted};
}

std::string Failure::text() const {
  return at + ": " + message;
}

std::string_view kind_name(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      return "null";
    case json::Value::value_t::boolean:
      return "a boolean";
    case json::Value::value_t::string:
      return "a text";
    case json::Value::value_t::array:
      return "a list";
    case json::Value::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

json::Value traced(const json::Value& v) {
  auto cut = cut_text(v);
  return cut ? json::Value(std::move(*cut)) : copy(v);
}

json::Value traced_object(std::span<const Member> members) {
  // The bound `surely_within` finds for the object: braces, commas, colons.
  std::size_t total = members.empty() ? 2 : 2 * members.size() + 1;
  for (const auto& [key, value] : members) {
    add_quoted(*key, total, trace_chars);
    if (total <= trace_chars) total += text_bound(*value, trace_chars - total);
    if (total > trace_chars) {
      Prefix prefix(trace_chars);
      if (!prefix.write(members)) return json::Value(cut_written(prefix.text()));
      break;
    }
  }
  json::Value out(json::Value::value_t::object);
  auto& to = static_cast<json::Value::object_t::Container&>(out.get_ref<json::Value::object_t&>());
  to.reserve(members.size());
  for (const auto& [key, value] : members) to.emplace_back(*key, copy(*value));
  return out;
}

std::uint64_t size(const json::Value& v) {
  return size_until(v, std::numeric_limits<std::uint64_t>::max());
}

namespace {

struct CopyJob {
  const json::Value* from;
  json::Value* to;
};

// The walk of `copy`, with `admit` asked before each container is copied
// (given the container copied from): when it says no, the walk stops and
// gives false, `out` left part made.
template <class Admit>
bool copy_walk(const json::Value& v, json::Value& out, Admit admit) {
  std::vector<CopyJob> jobs{{&v, &out}};
  while (!jobs.empty()) {
    CopyJob job = jobs.back();
    jobs.pop_back();
    if (!admit(*job.from)) return false;
    if (job.from->is_array()) {
      const auto& from = job.from->get_ref<const json::Value::array_t&>();
      *job.to = json::Value::array();
      auto& to = job.to->get_ref<json::Value::array_t&>();
      to.resize(from.size());
      for (std::size_t i = 0; i < from.size(); ++i) {
        if (from[i].is_structured()) {
          jobs.push_back({&from[i], &to[i]});
        } else {
          to[i] = from[i];
        }
      }
    } else {
      const auto& from = job.from->get_ref<const json::Value::object_t&>();
      *job.to = json::Value::object();
      // The members are copied in order from a valid object: no key can
      // repeat, so they go straight into the ordered map's vector.
      auto& to =
          static_cast<json::Value::object_t::Container&>(job.to->get_ref<json::Value::object_t&>());
      to.reserve(from.size());
      for (const auto& [key, item] : from) {
        if (item.is_structured()) {
          to.emplace_back(key, nullptr);
          jobs.push_back({&item, &to.back().second});
        } else {
          to.emplace_back(key, item);
        }
      }
    }
  }
  return true;
}

std::uint64_t scalar_bytes(const json::Value& x) {
  return x.is_string() ? x.get_ref<const std::string&>().size() + 2 : 8;
}

}  // namespace

json::Value copy(const json::Value& v) {
  if (!v.is_structured()) return v;
  json::Value out;
  copy_walk(v, out, [](const json::Value&) { return true; });
  return out;
}

bool copy_within(const json::Value& v, std::uint64_t cap, std::uint64_t& bytes, json::Value& out) {
  out = nullptr;
  if (!v.is_structured()) {
    bytes += scalar_bytes(v);
    if (bytes > cap) return false;
    out = v;
    return true;
  }
  // Each container's own part of the size (its brackets, its items or
  // keys, its scalars), counted before it is copied.
  auto admit = [&](const json::Value& from) {
    if (from.is_array()) {
      const auto& items = from.get_ref<const json::Value::array_t&>();
      bytes += 2 + items.size();
      for (const auto& item : items) {
        if (bytes > cap) return false;
        if (!item.is_structured()) bytes += scalar_bytes(item);
      }
    } else {
      bytes += 2;
      for (const auto& [key, item] : from.get_ref<const json::Value::object_t&>()) {
        if (bytes > cap) return false;
        bytes += key.size() + 3 + (item.is_structured() ? 0 : scalar_bytes(item));
      }
    }
    return bytes <= cap;
  };
  if (copy_walk(v, out, admit)) return true;
  dispose(out);
  out = nullptr;
  return false;
}

// ---- the interpreter

Interpreter::Interpreter(services::Services& services, folders::Folders folders, Limits limits,
                         Clock clock)
    : folders(std::move(folders)),
      limits(limits),
      services(services),
      steady_(!clock),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {
  started = clock_();
  if (steady_) {
    // The coarse clock is the steady clock as of its last tick, behind by at
    // most its resolution: a coarse reading up to this one leaves the run
    // clear of its deadline, with room to spare for the lag.
    timespec res{};
    clock_getres(CLOCK_MONOTONIC_COARSE, &res);
    const auto lag =
        2 * (std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec)) +
        std::chrono::milliseconds(50);
    coarse_clear_ =
        duration_cast<std::chrono::nanoseconds>(started.time_since_epoch() + limits.timeout - lag)
            .count();
  }
  // Room for the usual run's variables, so that binding them moves none.
  variables.reserve(16);
  // One CEL value is bounded as the run is: by the run's deadline, and by
  // caps that no value a flow may keep comes near (a text of more than
  // `bytes` bytes, a list of more items than `bytes` / 3, the least an item
  // adds to the estimate).
  cel::Limits defaults;
  cel_limits_.max_string =
      static_cast<std::size_t>(std::min<std::uint64_t>(defaults.max_string, limits.bytes));
  cel_limits_.max_list = static_cast<std::size_t>(
      std::min<std::uint64_t>(defaults.max_list, std::max<std::uint64_t>(1, limits.bytes / 3)));
  cel_limits_.expired = [this] { return elapsed() > this->limits.timeout; };
}

std::chrono::nanoseconds Interpreter::elapsed() const {
  return clock_() - started;
}

Failure Interpreter::overtime(std::string at) const {
  auto seconds = duration_cast<std::chrono::seconds>(limits.timeout).count();
  return Failure::limit(std::move(at),
                        fmt::format("the run ran longer than {}s, and was stopped", seconds));
}

Failure Interpreter::oversize(std::string at) const {
  return Failure::limit(
      std::move(at),
      fmt::format("the value is larger than {} KB, the most a flow keeps", limits.bytes / 1024));
}

Tried<void> Interpreter::within(std::string_view at, const json::Value& v) const {
  if (size_until(v, limits.bytes) > limits.bytes) return err(oversize(std::string(at)));
  return {};
}

Tried<void> Interpreter::within(const Where& at, const json::Value& v) const {
  if (size_until(v, limits.bytes) > limits.bytes) return err(oversize(at.text()));
  return {};
}

namespace {

// The characters of a name that a pointer escapes ("~0", "~1").
std::size_t escapes(std::string_view name) {
  std::size_t n = 0;
  for (char c : name) n += c == '~' || c == '/';
  return n;
}

std::size_t digits(std::size_t i) {
  std::size_t n = 1;
  for (; i >= 10; i /= 10) ++n;
  return n;
}

}  // namespace

std::size_t Where::size() const {
  switch (is_) {
    case Is::pointer:
      return token_.size();
    case Is::name:
      return 1 + token_.size() + escapes(token_);
    case Is::index:
      return 1 + digits(index_);
  }
  return 0;
}

char* Where::write_back(char* end) const {
  switch (is_) {
    case Is::pointer:
      end -= token_.size();
      if (!token_.empty()) std::memcpy(end, token_.data(), token_.size());
      break;
    case Is::name:
      if (escapes(token_) == 0) {
        end -= token_.size();
        if (!token_.empty()) std::memcpy(end, token_.data(), token_.size());
      } else {
        for (auto c = token_.rbegin(); c != token_.rend(); ++c) {
          if (*c == '~' || *c == '/') {
            *--end = *c == '~' ? '0' : '1';
            *--end = '~';
          } else {
            *--end = *c;
          }
        }
      }
      *--end = '/';
      break;
    case Is::index:
      for (std::size_t i = index_;; i /= 10) {
        *--end = static_cast<char>('0' + i % 10);
        if (i < 10) break;
      }
      *--end = '/';
      break;
  }
  return end;
}

std::string Where::text() const {
  // The text is written from its end, innermost token first, into a string
  // allocated once at its length: a step's pointer is built whole for each
  // trace entry, and appending token by token cost more than the rest of it.
  std::size_t total = 0;
  for (const Where* w = this; w; w = w->up_) total += w->size();
  std::string out(total, '\0');
  char* end = out.data() + total;
  for (const Where* w = this; w; w = w->up_) end = w->write_back(end);
  return out;
}

// ---- the step loop

void Interpreter::open_scope() {
  scope_starts.push_back(variables.size());
}

Interpreter::~Interpreter() {
  dispose_from(variables, 0);
  for (Lend& lend : lends_) dispose(lend.kept);
}

void Interpreter::close_scope() {
  dispose_from(variables, scope_starts.back());
  scope_starts.pop_back();
}

namespace {

// Whether a kind that holds no steps of its own waits.
bool waits_itself(const Kind& k) {
  return !(k.as<Kind::Set>() || k.as<Kind::Return>() || k.as<Kind::Refuse>() || k.as<Kind::Log>());
}

}  // namespace

bool stays_in_store(const Steps& steps) {
  for (const Step& step : steps) {
    const Kind& k = step.kind;
    bool stays;
    if (const auto* s = k.as<Kind::If>()) {
      stays = stays_in_store(s->then) && stays_in_store(s->otherwise);
    } else if (const auto* s = k.as<Kind::ForEach>()) {
      stays = stays_in_store(s->body);
    } else {
      stays = !waits_itself(k) || k.as<Kind::Get>() || k.as<Kind::List>() || k.as<Kind::Create>() ||
              k.as<Kind::Update>() || k.as<Kind::Delete>() || k.as<Kind::Aggregate>();
    }
    if (!stays || (step.on_error && !stays_in_store(*step.on_error))) return false;
  }
  return true;
}

bool waits(const Steps& steps) {
  for (const Step& step : steps) {
    const Kind& k = step.kind;
    bool waiting;
    if (const auto* s = k.as<Kind::If>()) {
      waiting = waits(s->then) || waits(s->otherwise);
    } else if (const auto* s = k.as<Kind::ForEach>()) {
      waiting = waits(s->body);
    } else {
      waiting = waits_itself(k);
    }
    if (waiting || (step.on_error && waits(*step.on_error))) return true;
  }
  return false;
}

bool Interpreter::waits(const Kind& k) {
  if (const auto* s = k.as<Kind::If>()) return waits(s->then) || waits(s->otherwise);
  if (const auto* s = k.as<Kind::ForEach>()) return waits(s->body);
  return waits_itself(k);
}

bool Interpreter::waits(const Steps& list) {
  if (auto known = waits_.find(&list); known != waits_.end()) return known->second;
  bool any = false;
  for (const Step& step : list) {
    if (waits(step.kind) || (step.on_error && waits(*step.on_error))) {
      any = true;
      break;
    }
  }
  waits_[&list] = any;
  return any;
}

std::optional<Failure> Interpreter::before_step(const Where& here) {
  // The two run limits are checked before the step starts: they stop the
  // run at once, with no trace entry and no `onError`.
  if (++steps_taken > limits.steps) {
    return Failure::limit(here.text(),
                          fmt::format("the run took {} steps, the most a run takes", limits.steps));
  }
  if (overdue()) return overtime(here.text());
  if (halted_ && halted_()) return Failure::limit(here.text(), "the run was stopped");
  return std::nullopt;
}

void Interpreter::in_place(std::function<bool()> halted) {
  in_place_ = true;
  halted_ = std::move(halted);
}

bool Interpreter::overdue() const {
  // Reading the steady clock may cost a hundred nanoseconds (a step's own
  // work is less), its coarse reading a few: while the coarse one is well
  // clear of the deadline, so is the steady clock.
  if (steady_) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0 &&
        static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec <= coarse_clear_) {
      return false;
    }
  }
  return elapsed() > limits.timeout;
}

Interpreter::Time Interpreter::begin_step() const {
  // A step that starts once the trace is full is only counted: its time is
  // never read.
  return tracing() ? clock_() : Time();
}

Interpreter::After Interpreter::after_step(const Where& here, const Step& step, Time begun,
                                           Tried<Done>& done, Tried<Next>& out) {
  // A successful `if` or `forEach` leaves the tracing to its nested steps.
  const bool nests = step.kind.as<Kind::If>() || step.kind.as<Kind::ForEach>();
  if (!done.ok() || !nests) record(here, step.kind.name(), begun, done);
  if (done.ok()) {
    if (step.id) bind(*step.id, std::move(done->result));
    if (!done->ended.ends()) return After::next;
    out = std::move(done->ended);
    return After::end;
  }
  Failure failure = std::move(done).error();
  if (failure.limited || !step.on_error) {
    out = err(std::move(failure));
    return After::end;
  }
  json::Value error = json::Value::object();
  error["message"] = std::move(failure.message);
  error["code"] = store::code_name(failure.code);
  error["step"] = std::move(failure.at);
  open_scope();
  variables.emplace_back("error", Slot::of(std::move(error)));
  return After::handle;
}

bool Interpreter::after_handler(const Step& step, Tried<Next>& handled, Tried<Next>& out) {
  close_scope();
  if (step.id) bind(*step.id, nullptr);
  if (handled.ok() && !handled->ends()) return false;
  out = std::move(handled);
  return true;
}

runtime::Task<Tried<Next>> Interpreter::steps(std::string at, const Steps& list) {
  const Where where(at);
  if (!waits(list)) co_return steps_now(where, list);
  open_scope();
  Tried<Next> out = Next{};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Step& step = list[i];
    const Where here(where, i);
    if (auto stop = before_step(here)) {
      out = err(std::move(*stop));
      break;
    }
    const Time begun = begin_step();
    std::optional<Tried<Done>> done;
    if (!waits(step.kind)) {
      done.emplace(kind_now(Where(here, step.kind.name()), step.kind));
    } else {
      auto task = kind(flows::pointer(here.text(), step.kind.name()), step.kind);
      done.emplace(co_await std::move(task));
    }
    const After after = after_step(here, step, begun, *done, out);
    if (after == After::next) continue;
    if (after == After::end) break;
    auto handler = steps(flows::pointer(here.text(), "onError"), *step.on_error);
    Tried<Next> handled = co_await std::move(handler);
    if (after_handler(step, handled, out)) break;
  }
  close_scope();
  co_return out;
}

Tried<Next> Interpreter::steps_now(const Where& at, const Steps& list) {
  open_scope();
  Tried<Next> out = Next{};
  std::size_t i = 0;
  if (tracing() && !traced_now(at, list, i, out)) i = list.size();
  // Once the trace is full a step is only counted: no clock, no entry, and
  // a `set` runs without a `Done` made and dropped around it.
  for (; i < list.size(); ++i) {
    const Step& step = list[i];
    const Where here(at, i);
    if (auto stop = before_step(here)) {
      out = err(std::move(*stop));
      break;
    }
    std::optional<Failure> failed;
    if (const auto* set = step.kind.as<Kind::Set>()) {
      failed = set_untraced(here, step, *set);
      if (!failed) continue;
    }
    Tried<Done> done = failed ? Tried<Done>(err(std::move(*failed)))
                              : kind_now(Where(here, step.kind.name()), step.kind);
    if (finish_now(here, step, Time(), done, out) == After::end) break;
  }
  close_scope();
  return out;
}

bool Interpreter::traced_now(const Where& at, const Steps& list, std::size_t& i, Tried<Next>& out) {
  // The list's pointer is written once for the entries of all its steps.
  const std::string written = at.text();
  const Where list_at(written);
  // A traced step ends with a reading of the clock, which the next step of
  // the list starts from: only the bookkeeping of the entry lies between.
  std::optional<Time> ended;
  for (; i < list.size() && tracing(); ++i) {
    const Step& step = list[i];
    const Where here(list_at, i);
    if (auto stop = before_step(here)) {
      out = err(std::move(*stop));
      return false;
    }
    const Time begun = ended ? *ended : clock_();
    ended.reset();
    const std::size_t entries = trace.size();
    Tried<Done> done = kind_now(Where(here, step.kind.name()), step.kind);
    const After after = finish_now(here, step, begun, done, out);
    if (after == After::end) return false;
    if (after == After::next && trace.size() > entries) ended = entry_ended_;
  }
  return true;
}

Interpreter::After Interpreter::finish_now(const Where& here, const Step& step, Time begun,
                                           Tried<Done>& done, Tried<Next>& out) {
  const After after = after_step(here, step, begun, done, out);
  if (after != After::handle) return after;
  Tried<Next> handled = steps_now(Where(here, "onError"), *step.on_error);
  return after_handler(step, handled, out) ? After::end : After::handle;
}

std::optional<Failure> Interpreter::set_untraced(const Where& here, const Step& step,
                                                 const Kind::Set& set) {
  if (auto failed = assign(Where(here, "set"), set)) return failed;
  // As `after_step` does with a `Done` past the trace's room: counted, its
  // null result bound to the step's id.
  ++untraced;
  if (step.id) bind(*step.id, json::Value(nullptr));
  return std::nullopt;
}

Tried<Done> Interpreter::kind_now(const Where& at, const Kind& k) {
  if (const auto* s = k.as<Kind::Set>()) return set_step(at, *s);
  if (const auto* s = k.as<Kind::Return>()) return return_step(at, *s);
  if (const auto* s = k.as<Kind::Refuse>()) return refuse_step(at, *s);
  if (const auto* s = k.as<Kind::Log>()) return log_step(at, *s);
  if (const auto* s = k.as<Kind::If>()) return if_now(at, *s);
  if (const auto* s = k.as<Kind::ForEach>()) return for_each_now(at, *s);
  broken("a step that waits was run as one that does not");
}

Tried<bool> Interpreter::condition(const Where& at, const Kind::If& step) {
  const Where condition_at(at, "condition");
  VELMO_TRY(auto got, cel(condition_at, step.condition));
  if (!got.is(cel::Kind::boolean)) {
    return err(Failure::invalid(condition_at.text(),
                                fmt::format("`{}` gives {}: a condition is true or false",
                                            step.condition, cel::debug(got, 200))));
  }
  return got.as_bool();
}

Tried<Done> Interpreter::if_now(const Where& at, const Kind::If& step) {
  VELMO_TRY(const bool yes, condition(at, step));
  VELMO_TRY(auto next,
            steps_now(Where(at, yes ? "then" : "else"), yes ? step.then : step.otherwise));
  return Done{json::Value(nullptr), std::move(next), std::nullopt};
}

Tried<Done> Interpreter::for_each_now(const Where& at, const Kind::ForEach& step) {
  VELMO_TRY(auto loop, loop_list(at, step));
  const Where body_at(at, "do");
  Tried<Next> out = Next{};
  for (std::size_t i = 0; i < loop.items->size(); ++i) {
    round(loop, i);
    out = steps_now(body_at, step.body);
    if (!out || out->ends()) break;
  }
  end_loop(loop);
  if (!out) return err(std::move(out).error());
  return Done{json::Value(nullptr), std::move(out).value(), std::nullopt};
}

void Interpreter::record(std::string_view at, std::string_view kind, Time started_at,
                         const Tried<Done>& outcome) {
  if (!tracing()) {
    ++untraced;
    return;
  }
  keep(entry(std::string(at), kind, started_at, outcome, nullptr));
}

void Interpreter::record(const Where& at, std::string_view kind, Time started_at,
                         Tried<Done>& outcome) {
  if (!tracing()) {
    ++untraced;
    return;
  }
  // The arguments are the step's own and are not needed after: they move.
  std::optional<json::Value> args;
  if (outcome.ok()) args = std::move(outcome->args);
  keep(entry(at.text(), kind, started_at, outcome, &args));
}

void Interpreter::keep(Entry made) {
  if (made.bytes > most_trace_bytes - trace_bytes_) {
    // The trace is full from here on: the later steps are counted, as
    // those past its 500 entries are.
    ++untraced;
    trace_room_ = trace.size();
    dispose(made.entry);
    return;
  }
  trace_bytes_ += made.bytes;
  grow_trace();
  trace.push_back(std::move(made.entry));
}

void Interpreter::grow_trace() {
  // A trace that passes a few entries is likely to fill: its room is made
  // once, not doubled through the sizes on the way (each a large block the
  // allocator tidies its free lists for).
  constexpr std::size_t first = 16;
  if (trace.size() == trace.capacity()) {
    trace.reserve(trace.size() < first ? first : most_traced + 1);
  }
}

Interpreter::Entry Interpreter::entry(std::string at, std::string_view kind, Time started_at,
                                      const Tried<Done>& outcome,
                                      std::optional<json::Value>* args) {
  entry_ended_ = clock_();
  auto ms = duration_cast<std::chrono::milliseconds>(entry_ended_ - started_at).count();
  // Made by its type, not `object()`, whose list of members costs more than
  // the members added here.
  json::Value entry(json::Value::value_t::object);
  // Keys in the order the entry is read: step, kind, ms, then what it gave.
  auto& members =
      static_cast<json::Value::object_t::Container&>(entry.get_ref<json::Value::object_t&>());
  const bool with_args = outcome.ok() && (args ? args->has_value() : outcome->args.has_value());
  const bool with_result = outcome.ok() && !outcome->result.is_null();
  members.reserve(3 + (outcome.ok() ? with_args + with_result : 1));
  // Keys made at their known lengths: no strlen, no call for each.
  auto add = [&members](std::string_view key, auto&& value) {
    members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key.data(), key.size()),
                         std::forward_as_tuple(std::forward<decltype(value)>(value)));
  };
  // The entry's `size`, counted as its members go in: each member's key,
  // its quotes and colon and comma, and its value.
  std::uint64_t bytes = 2;
  auto add_text = [&](std::string_view key, std::string text) {
    bytes += key.size() + 3 + text.size() + 2;
    add(key, std::move(text));
  };
  auto add_value = [&](std::string_view key, json::Value value) {
    bytes += key.size() + 3 + size(value);
    add(key, std::move(value));
  };
  using namespace std::string_view_literals;
  add_text("step"sv, cut_entry_text(std::move(at)));
  add_text("kind"sv, std::string(kind));
  bytes += 2 + 3 + 8;
  add("ms"sv, std::max<std::int64_t>(0, ms));
  if (!outcome.ok()) {
    add_text("error"sv, cut_entry_text(outcome.error().text()));
  } else {
    const bool cut = outcome->args_traced;
    if (args) {
      if (*args) add_value("args"sv, cut ? std::move(**args) : traced_moved(std::move(**args)));
    } else if (outcome->args) {
      add_value("args"sv, cut ? copy(*outcome->args) : traced(*outcome->args));
    }
    if (!outcome->result.is_null()) add_value("result"sv, traced(outcome->result));
  }
  return Entry{std::move(entry), bytes};
}

Outcome::Outcome(Result<json::Value, Failure> result, std::vector<json::Value> trace,
                 std::optional<folders::FolderRequest> asked)
    : result(std::move(result)), trace(std::move(trace)), asked(std::move(asked)) {}

Outcome::~Outcome() {
  for (json::Value& entry : trace) dispose(entry);
}

namespace {

// A run's steps on an interpreter made for it.
runtime::Task<Outcome> run_on(Interpreter& in, const Steps& steps, std::string at,
                              json::Value event) {
  if (!event.is_object()) event = json::Value::object();
  cel::Value now = now_of(event);
  const auto trigger = event.find("trigger");
  const bool button = trigger != event.end() && *trigger == "button";
  in.scope_starts.push_back(0);
  for (std::string_view name : event_names) {
    auto it = event.find(name);
    if (it != event.end()) in.bind(name, std::move(*it));
  }
  if (button) {
    const Slot* input = nullptr;
    for (const auto& [name, slot] : in.variables) {
      if (name == "input") input = &slot;
    }
    if (!input || !input->value().is_object()) in.bind("input", json::Value::object());
  }
  auto when = values::to_json(now);
  in.variables.emplace_back(
      "now", Slot{when ? std::move(when).value() : json::Value(nullptr), std::move(now)});

  auto task = in.steps(std::move(at), steps);
  Tried<Next> next = co_await std::move(task);
  if (in.untraced > 0) {
    json::Value count = json::Value::object();
    count["untraced"] = in.untraced;
    in.trace.push_back(std::move(count));
  }
  Outcome out{json::Value(nullptr), std::move(in.trace), std::move(in.asked)};
  if (!next.ok()) {
    out.result = err(std::move(next).error());
  } else if (next->ends()) {
    out.result = std::move(*next->end);
  }
  co_return out;
}

runtime::Task<void> run_into(std::optional<Outcome>& out, Interpreter& in, const Steps& steps,
                             std::string at, json::Value event) {
  auto task = run_on(in, steps, std::move(at), std::move(event));
  out.emplace(co_await std::move(task));
}

}  // namespace

runtime::Task<Outcome> run(const Steps& steps, std::string at, json::Value event,
                           services::Services& services, folders::Folders folders, Limits limits,
                           Clock clock) {
  Interpreter in(services, std::move(folders), limits, std::move(clock));
  auto task = run_on(in, steps, std::move(at), std::move(event));
  co_return co_await std::move(task);
}

Outcome run_here(const Steps& steps, std::string at, json::Value event,
                 services::Services& services, folders::Folders folders, Limits limits,
                 std::function<bool()> halted) {
  Interpreter in(services, std::move(folders), limits);
  in.in_place(std::move(halted));
  // The interpreter's tasks are driven by a loop of this thread's own: with
  // every call made in place none of them waits, so the loop's one run
  // carries the whole flow through. It knows no runtime, so a step that
  // would hop (none does here) is broken rather than left waiting.
  boost::asio::io_context here(1);
  std::optional<Outcome> out;
  std::exception_ptr failed;
  boost::asio::co_spawn(here, run_into(out, in, steps, std::move(at), std::move(event)),
                        [&failed](std::exception_ptr e) { failed = e; });
  here.run();
  if (failed) std::rethrow_exception(failed);
  expect(out.has_value(), "a flow made in place runs to its end");
  return std::move(*out);
}

}  // namespace velmo_core::flows::run
