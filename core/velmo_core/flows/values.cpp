#include "velmo_core/flows/values.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "velmo_core/base64.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::flows::values {

namespace {

using cel::Kind;

// The debugging notation in a message stays short whatever the value holds.
constexpr std::size_t shown_bytes = 1024;

std::string shown(const cel::Value& v) {
  return cel::debug(v, shown_bytes);
}

cel::Value scalar(const json::Value& j) {
  switch (j.type()) {
    case json::Value::value_t::boolean:
      return cel::Value::boolean(j.get_ref<const json::Value::boolean_t&>());
    case json::Value::value_t::number_integer:
      return cel::Value::int_(j.get_ref<const json::Value::number_integer_t&>());
    case json::Value::value_t::number_unsigned: {
      auto u = j.get_ref<const json::Value::number_unsigned_t&>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return cel::Value::int_(static_cast<std::int64_t>(u));
      return cel::Value::double_(static_cast<double>(u));
    }
    case json::Value::value_t::number_float:
      return cel::Value::double_(j.get_ref<const json::Value::number_float_t&>());
    case json::Value::value_t::string:
      return cel::Value::string(j.get_ref<const std::string&>());
    case json::Value::value_t::binary: {
      const auto& b = j.get_binary();
      return cel::Value::bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    default:
      return cel::Value::null();
  }
}

// The members of an object in their order, as a vector.
const json::Value::object_t::Container& members_of(const json::Value& j) {
  return static_cast<const json::Value::object_t::Container&>(
      j.get_ref<const json::Value::object_t&>());
}

// Whether a container holds no container: it converts in one pass.
bool flat(const json::Value& j) {
  if (j.is_array()) {
    for (const auto& item : j.get_ref<const json::Value::array_t&>())
      if (item.is_structured()) return false;
    return true;
  }
  for (const auto& member : members_of(j))
    if (member.second.is_structured()) return false;
  return true;
}

// Objects of at most this many members have their names compared here, as
// texts, before they convert without a lookup of each key.
constexpr std::size_t distinct_checked = 8;

// Whether no two members have the same name. An object made through the
// library's own functions never repeats one, but one filled through its
// container may, and the map keeps the first.
bool distinct(const json::Value::object_t::Container& members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      if (cel::same_text(members[i].first, members[k].first)) return false;
    }
  }
  return true;
}

// A container of scalars only.
cel::Value flat_container(const json::Value& j) {
  if (j.is_array()) {
    const auto& items = j.get_ref<const json::Value::array_t&>();
    std::vector<cel::Value> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(scalar(item));
    return cel::Value::list(std::move(out));
  }
  const auto& members = members_of(j);
  cel::MapBuilder map(members.size());
  if (members.size() <= distinct_checked && distinct(members)) {
    for (const auto& [key, value] : members) map.add_new(cel::Value::string(key), scalar(value));
  } else {
    for (const auto& [key, value] : members) (void)map.add(cel::Value::string(key), scalar(value));
  }
  return std::move(map).build();
}

// JSON to CEL over a stack of open containers. With `max_items`, a list or
// map of more elements stops the conversion (none is given back). Most
// containers hold only scalars (a record, a list of names): those convert
// in one pass, without a place on the stack.
std::optional<cel::Value> convert(const json::Value& root, std::size_t max_items) {
  if (!root.is_structured()) return scalar(root);
  if (root.size() > max_items) return std::nullopt;
  if (flat(root)) return flat_container(root);
  struct Open {
    const json::Value* j;
    std::size_t next = 0;
    std::vector<cel::Value> items;
    cel::MapBuilder map;
  };
  std::vector<Open> stack;
  // Most values nest a few levels: their containers open without the stack
  // moving the open ones.
  stack.reserve(8);
  auto open = [&](const json::Value& j) {
    Open& o = stack.emplace_back(Open{&j, 0, {}, cel::MapBuilder(j.is_object() ? j.size() : 0)});
    if (j.is_array()) o.items.reserve(j.size());
  };
  // Adds a converted child to the innermost container, under the key of
  // the member it converts.
  auto attach = [](Open& o, cel::Value v) {
    if (o.j->is_array()) {
      o.items.push_back(std::move(v));
    } else {
      (void)o.map.add(cel::Value::string(members_of(*o.j)[o.next].first), std::move(v));
    }
    ++o.next;
  };
  open(root);
  for (;;) {
    Open& top = stack.back();
    if (top.next == top.j->size()) {
      cel::Value done =
          top.j->is_array() ? cel::Value::list(std::move(top.items)) : std::move(top.map).build();
      stack.pop_back();
      if (stack.empty()) return done;
      attach(stack.back(), std::move(done));
      continue;
    }
    const json::Value& child = top.j->is_array()
                                   ? top.j->get_ref<const json::Value::array_t&>()[top.next]
                                   : members_of(*top.j)[top.next].second;
    if (!child.is_structured()) {
      attach(top, scalar(child));
    } else if (child.size() > max_items) {
      return std::nullopt;
    } else if (flat(child)) {
      attach(top, flat_container(child));  // `top` stays where it is: nothing was pushed
    } else {
      open(child);
    }
  }
}

// The text of a map key in a JSON object.
std::string key_text(const cel::Value& k) {
  switch (k.kind()) {
    case Kind::string:
      return std::string(k.as_string());
    case Kind::int_:
      return std::to_string(k.as_int());
    case Kind::uint:
      return std::to_string(k.as_uint());
    case Kind::boolean:
      return k.as_bool() ? "true" : "false";
    default:
      return cel::debug(k, shown_bytes);
  }
}

class ToJson {
 public:
  explicit ToJson(std::size_t max_bytes) : max_(max_bytes) {}

  Result<json::Value, JsonError> run(const cel::Value& root) {
    json::Value out;
    if (!put(root, out)) return err(std::move(error_));
    while (!stack_.empty()) {
      Open& top = stack_.back();
      if (top.next == top.size) {
        stack_.pop_back();
        continue;
      }
      std::size_t i = top.next++;
      json::Value* slot;
      const cel::Value* from;
      if (top.list) {
        slot = &top.out->get_ref<json::Value::array_t&>().emplace_back();
        from = &top.list[i];
      } else {
        auto& [key, value] = top.keys[i];
        auto& members = static_cast<json::Value::object_t::Container&>(
            top.out->get_ref<json::Value::object_t&>());
        if (!charge(key.size() + 3)) return err(std::move(error_));
        slot = &members.emplace_back(std::move(key), json::Value()).second;
        from = value;
      }
      // `top` may move when `put` opens a container.
      if (!put(*from, *slot)) return err(std::move(error_));
    }
    return out;
  }

 private:
  struct Open {
    json::Value* out;
    const cel::Value* list = nullptr;  // the items of a list, or null for a map
    std::vector<std::pair<std::string, const cel::Value*>> keys;  // a map's, sorted
    std::size_t next = 0, size = 0;
  };

  // Counts bytes of the text the value stands for: never more than it is,
  // so a refusal is certain.
  bool charge(std::size_t n) {
    written_ += n;
    if (written_ <= max_) return true;
    error_ = {fmt::format("the value is longer than {} bytes as JSON", max_), true};
    return false;
  }

  bool fail(std::string message) {
    error_ = {std::move(message), false};
    return false;
  }

  // Writes a scalar into `out`, or opens a container to be filled.
  bool put(const cel::Value& v, json::Value& out) {
    switch (v.kind()) {
      case Kind::null:
        out = nullptr;
        return charge(4);
      case Kind::boolean:
        out = v.as_bool();
        return charge(4);
      case Kind::int_:
        out = v.as_int();
        return charge(1);
      case Kind::uint:
        out = v.as_uint();
        return charge(1);
      case Kind::double_: {
        double d = v.as_double();
        if (!std::isfinite(d))
          return fail(fmt::format("{} is not a number JSON has", std::isnan(d) ? "NaN"
                                                                 : d > 0       ? "inf"
                                                                               : "-inf"));
        out = d;
        return charge(1);
      }
      case Kind::string:
        if (!charge(v.as_string().size() + 2)) return false;
        out = std::string(v.as_string());
        return true;
      case Kind::bytes:
        if (!charge((v.as_string().size() + 2) / 3 * 4 + 2)) return false;
        out = base64::encode(v.as_string());
        return true;
      case Kind::duration:
        out = std::to_string(v.as_instant().seconds) + "s";
        return charge(4);
      case Kind::timestamp:
        out = time::format_utc(v.as_instant().seconds);
        return charge(22);
      case Kind::list: {
        auto items = v.as_list();
        if (!charge(items.size() + 1)) return false;
        out = json::Value::array();
        out.get_ref<json::Value::array_t&>().reserve(items.size());
        if (!items.empty()) stack_.push_back({&out, items.data(), {}, 0, items.size()});
        return true;
      }
      case Kind::map: {
        const auto& entries = v.as_map().entries;
        if (!charge(entries.size() + 1)) return false;
        out = json::Value::object();
        if (entries.empty()) return true;
        Open o{&out, nullptr, {}, 0, 0};
        o.keys.reserve(entries.size());
        for (const auto& [k, e] : entries) o.keys.emplace_back(key_text(k), &e);
        std::stable_sort(o.keys.begin(), o.keys.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // Keys of different kinds may write the same text (1 and "1"): an
        // object holds a name once, the first in order.
        o.keys.erase(std::unique(o.keys.begin(), o.keys.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }),
                     o.keys.end());
        o.size = o.keys.size();
        out.get_ref<json::Value::object_t&>().reserve(o.size);
        stack_.push_back(std::move(o));
        return true;
      }
      default:
        return fail(fmt::format("{} is not a value a flow keeps", shown(v)));
    }
  }

  std::size_t max_;
  std::size_t written_ = 0;
  JsonError error_;
  std::vector<Open> stack_;
};

cel::Value over_string(const cel::Limits& limits) {
  return cel::Value::stopped(
      cel::Stop::string, fmt::format("a text would be longer than {} bytes", limits.max_string));
}

}  // namespace

cel::Value scalar_from_json(const json::Value& v) {
  return scalar(v);
}

cel::Value from_json(const json::Value& v) {
  return *convert(v, std::numeric_limits<std::size_t>::max());
}

Result<json::Value, JsonError> to_json(const cel::Value& v, std::size_t max_bytes) {
  return ToJson(max_bytes).run(v);
}

cel::Value timestamp(std::int64_t seconds, std::int64_t millis) {
  constexpr std::int64_t first = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t last = 253402300799;   // 9999-12-31T23:59:59Z
  const cel::Value epoch = cel::Value::timestamp({0, 0});
  if (millis < 0 || millis >= 2000) return epoch;
  if (millis >= 1000) {
    // A leap second: only the last second of a minute has one; it is read
    // as the next second's start.
    if (((seconds % 60) + 60) % 60 != 59) return epoch;
    seconds += 1;
    millis -= 1000;
  }
  if (seconds < first || seconds > last) return epoch;
  return cel::Value::timestamp({seconds, static_cast<std::int32_t>(millis * 1'000'000)});
}

Result<std::string_view, std::string> text(const cel::Value& v, std::string_view what) {
  if (v.is(Kind::string)) return v.as_string();
  return err(fmt::format("{} is a text, not {}", what, shown(v)));
}

Result<cel::Value, std::string> url_encode(std::span<const cel::Value> args,
                                           const cel::Limits& limits) {
  if (args.size() != 1) return err(std::string("it takes one text"));
  VELMO_TRY(auto s, text(args[0], "its argument"));
  auto kept = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  };
  std::size_t size = 0;
  for (unsigned char c : s) size += kept(c) ? 1 : 3;
  if (size > limits.max_string) return over_string(limits);
  std::string out;
  out.reserve(size);
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (kept(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return cel::Value::string(out);
}

Result<cel::Value, std::string> parse_json(std::span<const cel::Value> args,
                                           const cel::Limits& limits) {
  if (args.size() != 1) return err(std::string("it takes one text"));
  VELMO_TRY(auto s, text(args[0], "its argument"));
  auto parsed = json::parse(s);
  if (!parsed.ok()) return err("not JSON: " + parsed.error().text());
  auto v = convert(*parsed, limits.max_list);
  if (!v)
    return cel::Value::stopped(
        cel::Stop::list, fmt::format("a list would hold more than {} elements", limits.max_list));
  return std::move(*v);
}

Result<cel::Value, std::string> to_json_text(std::span<const cel::Value> args,
                                             const cel::Limits& limits) {
  if (args.size() != 1) return err(std::string("it takes one value"));
  auto j = to_json(args[0], limits.max_string);
  if (!j.ok()) {
    if (j.error().too_large) return over_string(limits);
    return err(std::move(j.error().message));
  }
  std::string out = json::dump(*j);
  if (out.size() > limits.max_string) return over_string(limits);
  return cel::Value::string(out);
}

Result<cel::Value, std::string> uuid(std::span<const cel::Value> args) {
  if (!args.empty()) return err(std::string("it takes nothing"));
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::string(std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return cel::Value::string(out);
}

void add_functions(cel::Functions& into) {
  into.add("urlEncode", cel::BoundedFunction(url_encode));
  into.add("formatNumber", cel::HostFunction(format_number));
  into.add("formatDate", cel::BoundedFunction(format_date));
  into.add("parseJson", cel::BoundedFunction(parse_json));
  into.add("toJson", cel::BoundedFunction(to_json_text));
  into.add("uuid", cel::HostFunction(uuid));
}

const cel::Functions& functions() {
  static const cel::Functions shared = [] {
    cel::Functions f;
    add_functions(f);
    return f;
  }();
  return shared;
}

}  // namespace velmo_core::flows::values
