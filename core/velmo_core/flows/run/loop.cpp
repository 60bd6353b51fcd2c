// The run entry and the step loop, the trace and the walks over JSON values
// that must not recurse (a flow can nest a value far deeper than the stack
// would take: ten levels a step, a step at a time).

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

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
  explicit Prefix(std::size_t cap) : cap_(cap) {}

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

  const std::string& text() const { return out_; }

 private:
  struct Open {
    const json::Value* v;
    std::size_t i;
  };

  bool full() const { return chars_ > cap_; }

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
    if (!text::valid_utf8(s)) {
      repaired = text::valid_or_replaced(s);
      s = repaired;
    }
    ascii("\"");
    for (char ch : s) {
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
  std::vector<const json::Value*> todo{&v};
  while (!todo.empty() && total <= cap) {
    const json::Value* x = todo.back();
    todo.pop_back();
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
  }
  return total;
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

// ---- values of the loop

Slot Slot::of(json::Value v) {
  cel::Value c = values::from_json(v);
  return Slot{std::move(v), std::move(c)};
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
  Prefix prefix(trace_chars);
  if (prefix.write(v)) return copy(v);
  // The writer stops a few characters past the cap (an escape is written
  // whole): keep exactly the first `trace_chars`.
  const std::string& t = prefix.text();
  std::size_t end = 0;
  for (std::size_t chars = 0; end < t.size(); ++end) {
    if ((static_cast<unsigned char>(t[end]) & 0xC0) != 0x80 && chars++ == trace_chars) break;
  }
  return json::Value(t.substr(0, end) + "\u2026");
}

std::uint64_t size(const json::Value& v) {
  return size_until(v, std::numeric_limits<std::uint64_t>::max());
}

json::Value copy(const json::Value& v) {
  if (!v.is_structured()) return v;
  json::Value out;
  struct Job {
    const json::Value* from;
    json::Value* to;
  };
  std::vector<Job> jobs{{&v, &out}};
  while (!jobs.empty()) {
    Job job = jobs.back();
    jobs.pop_back();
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
  return out;
}

// ---- the interpreter

Interpreter::Interpreter(services::Services& services, folders::Folders folders, Limits limits,
                         Clock clock)
    : folders(std::move(folders)),
      limits(limits),
      services(services),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {
  started = clock_();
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

runtime::Task<Tried<Next>> Interpreter::steps(std::string at, const Steps& list) {
  scopes.emplace_back();
  Tried<Next> out = Next{};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Step& step = list[i];
    std::string here = at;
    here += '/';
    here += std::to_string(i);
    // The two run limits are checked before the step starts: they stop the
    // run at once, with no trace entry and no `onError`.
    if (++steps_taken > limits.steps) {
      out = err(Failure::limit(
          here, fmt::format("the run took {} steps, the most a run takes", limits.steps)));
      break;
    }
    if (elapsed() > limits.timeout) {
      out = err(overtime(here));
      break;
    }
    const Time begun = clock_();
    const std::string_view name = step.kind.name();
    std::string kind_at = flows::pointer(here, name);
    auto task = kind(std::move(kind_at), step.kind);
    Tried<Done> done = co_await std::move(task);
    // A successful `if` or `forEach` leaves the tracing to its nested steps.
    const bool nests = step.kind.as<Kind::If>() || step.kind.as<Kind::ForEach>();
    if (!done.ok() || !nests) record(here, name, begun, done);
    if (done.ok()) {
      if (step.id) bind(*step.id, std::move(done->result));
      if (done->ended.ends()) {
        out = std::move(done->ended);
        break;
      }
      continue;
    }
    Failure failure = std::move(done).error();
    if (failure.limited || !step.on_error) {
      out = err(std::move(failure));
      break;
    }
    json::Value error = json::Value::object();
    error["message"] = std::move(failure.message);
    error["code"] = store::code_name(failure.code);
    error["step"] = std::move(failure.at);
    Scope caught;
    caught.emplace_back("error", Slot::of(std::move(error)));
    scopes.push_back(std::move(caught));
    std::string handler_at = flows::pointer(here, "onError");
    auto handler = steps(std::move(handler_at), *step.on_error);
    Tried<Next> handled = co_await std::move(handler);
    scopes.pop_back();
    if (step.id) bind(*step.id, nullptr);
    if (!handled.ok() || handled->ends()) {
      out = std::move(handled);
      break;
    }
  }
  scopes.pop_back();
  co_return out;
}

void Interpreter::record(std::string_view at, std::string_view kind, Time started_at,
                         const Tried<Done>& outcome) {
  if (trace.size() >= most_traced) {
    ++untraced;
    return;
  }
  auto ms = duration_cast<std::chrono::milliseconds>(clock_() - started_at).count();
  json::Value entry = json::Value::object();
  entry["step"] = at;
  entry["kind"] = kind;
  entry["ms"] = std::max<std::int64_t>(0, ms);
  if (!outcome.ok()) {
    entry["error"] = outcome.error().text();
  } else {
    if (outcome->args) entry["args"] = traced(*outcome->args);
    if (!outcome->result.is_null()) entry["result"] = traced(outcome->result);
  }
  trace.push_back(std::move(entry));
}

runtime::Task<Outcome> run(const Steps& steps, std::string at, json::Value event,
                           services::Services& services, folders::Folders folders, Limits limits,
                           Clock clock) {
  Interpreter in(services, std::move(folders), limits, std::move(clock));
  if (!event.is_object()) event = json::Value::object();
  cel::Value now = now_of(event);
  const auto trigger = event.find("trigger");
  const bool button = trigger != event.end() && *trigger == "button";
  in.scopes.emplace_back();
  for (std::string_view name : event_names) {
    auto it = event.find(name);
    if (it != event.end()) in.bind(name, std::move(*it));
  }
  if (button) {
    const Slot* input = nullptr;
    for (const auto& [name, slot] : in.scopes.back()) {
      if (name == "input") input = &slot;
    }
    if (!input || !input->json.is_object()) in.bind("input", json::Value::object());
  }
  auto when = values::to_json(now);
  in.scopes.back().emplace_back(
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

}  // namespace velmo_core::flows::run
