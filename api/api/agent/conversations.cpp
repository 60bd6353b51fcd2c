#include "api/agent/conversations.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "api/agent/words.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/json/direct.hpp"
#include "velmo_core/private_folders.hpp"
#include "velmo_core/sync.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::json {

namespace {

// The array of "messages", its elements taken as they stand.
struct StoredMessages {
  Value list = Value::array();
};

// The positions of "attached", decimal texts read as numbers.
struct AttachedEntries {
  std::map<std::uint64_t, std::vector<api::agent::Attached>> by_position;
};

std::optional<std::uint64_t> position_of(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// For the list: the array is checked and passed over, not built.
struct SkippedMessages {};

}  // namespace

template <>
struct Read<StoredMessages> {
  static void read(Reader& r, StoredMessages& out) {
    // A syntax failure here is left to `value`, which reports it as such.
    if (r.peek() != Token::begin_array && r.peek() != Token::failure) r.invalid_type("a sequence");
    out.list = r.value();
  }
};

template <>
struct Read<AttachedEntries> {
  static void read(Reader& r, AttachedEntries& out) {
    r.map([&](Reader& r, const std::string& key) {
      auto position = position_of(key);
      if (!position) r.invalid_value(describe(Value(key)), "u64");
      // A position given twice keeps its later list.
      json::read(r, out.by_position[*position]);
    });
  }
};

template <>
struct Read<SkippedMessages> {
  static void read(Reader& r, SkippedMessages&) {
    if (r.peek() != Token::begin_array && r.peek() != Token::failure) r.invalid_type("a sequence");
    r.skip();
  }
};

namespace {

// Every field of a conversation, its messages read into `messages`.
template <class Messages>
void conversation_fields(Reader& r, api::agent::Conversation& out, Messages& messages) {
  AttachedEntries attached;
  r.record("Conversation", Unknown::skip, required("id", out.id), required("title", out.title),
           required("createdAt", out.created_at), required("updatedAt", out.updated_at),
           required("system", out.system), required("messages", messages),
           defaulted("usage", out.usage), defaulted("attached", attached));
  out.attached = std::move(attached.by_position);
}

}  // namespace

void Read<api::agent::Usage>::read(Reader& r, api::agent::Usage& out) {
  r.record("Usage", Unknown::skip, required("inputTokens", out.input_tokens),
           required("outputTokens", out.output_tokens),
           required("cacheReadInputTokens", out.cache_read_input_tokens),
           required("cacheCreationInputTokens", out.cache_creation_input_tokens));
}

void Read<api::agent::Attached>::read(Reader& r, api::agent::Attached& out) {
  r.record("Attached", Unknown::skip, required("name", out.name), required("type", out.type),
           required("size", out.size));
}

void Read<api::agent::Conversation>::read(Reader& r, api::agent::Conversation& out) {
  StoredMessages messages;
  conversation_fields(r, out, messages);
  out.messages = std::move(messages.list);
}

namespace {

// A conversation as the list reads it: checked whole, its messages left out.
Result<api::agent::Conversation, Error> listed_conversation(std::string_view text) {
  return read_text<api::agent::Conversation>(text, Input::text,
                                             [](Reader& r, api::agent::Conversation& out) {
                                               SkippedMessages skipped;
                                               conversation_fields(r, out, skipped);
                                             });
}

}  // namespace

}  // namespace velmo_core::json

namespace api::agent {

namespace vc = velmo_core;
namespace fs = std::filesystem;

namespace {

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A count of a response's usage: a non-negative integer, else nothing.
std::uint64_t usage_count(const vc::json::Value& usage, const char* key) {
  if (!usage.is_object()) return 0;
  auto at = usage.find(key);
  if (at == usage.end()) return 0;
  if (at->is_number_unsigned()) return at->get<std::uint64_t>();
  if (at->is_number_integer() && at->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(at->get<std::int64_t>());
  }
  return 0;
}

std::string json_string(std::string_view s) {
  return vc::json::dump(vc::json::Value(s));
}

// Two saves of one conversation share its `.saving` name: interleaved, they
// would rename a mix of both over the good file. Saves of one path take
// turns; the locks of paths no save holds are dropped.
class SaveTurns {
 public:
  std::shared_ptr<std::mutex> of(const std::string& key) {
    auto held = locks_.lock();
    auto& slot = (*held)[key];
    auto lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      slot = lock;
    }
    if (held->size() > 64) {
      std::erase_if(*held, [](const auto& entry) { return entry.second.expired(); });
    }
    return lock;
  }

 private:
  vc::sync::Mutex<std::map<std::string, std::weak_ptr<std::mutex>>> locks_{"save lock"};
};

SaveTurns& save_turns() {
  static SaveTurns turns;
  return turns;
}

// One key for one file, however the folder was spelled.
std::string save_key(const fs::path& file) {
  std::error_code ec;
  fs::path full = fs::weakly_canonical(file, ec);
  if (ec) full = fs::absolute(file, ec).lexically_normal();
  return full.string();
}

// The conversation of a file; `whole` leaves out its messages.
vc::Result<Conversation, std::string> read_conversation(const fs::path& file, bool* unreadable,
                                                        bool whole = true) {
  auto bytes = vc::files::read_bounded(file, {.cap = conversation_cap});
  if (!bytes) {
    *unreadable = true;
    return vc::err(std::string());
  }
  if (!whole) {
    // The one pass, checking the messages without building them, then the
    // record's fields from that value: an event, or a copy, for every byte
    // of megabytes of Base64 would cost the list most of its time. A text
    // that pass doesn't take (a key twice, a failure) goes to the full
    // reader below.
    if (auto direct = vc::json::parse_direct(*bytes, "messages")) {
      auto listed = vc::json::from_value<Conversation>(*direct);
      if (listed) return std::move(listed).value();
    }
  }
  auto parsed =
      whole ? vc::json::from_text<Conversation>(*bytes) : vc::json::listed_conversation(*bytes);
  if (!parsed) return vc::err(file.string() + ": " + parsed.error().text());
  return std::move(parsed).value();
}

}  // namespace

void Usage::add(const vc::json::Value& response_usage) {
  input_tokens = saturated_sum(input_tokens, usage_count(response_usage, "input_tokens"));
  output_tokens = saturated_sum(output_tokens, usage_count(response_usage, "output_tokens"));
  cache_read_input_tokens = saturated_sum(cache_read_input_tokens,
                                          usage_count(response_usage, "cache_read_input_tokens"));
  cache_creation_input_tokens = saturated_sum(
      cache_creation_input_tokens, usage_count(response_usage, "cache_creation_input_tokens"));
}

vc::json::Value Usage::json() const {
  vc::json::Value out = vc::json::Value::object();
  out["inputTokens"] = input_tokens;
  out["outputTokens"] = output_tokens;
  out["cacheReadInputTokens"] = cache_read_input_tokens;
  out["cacheCreationInputTokens"] = cache_creation_input_tokens;
  return out;
}

vc::json::Value Attached::json() const {
  vc::json::Value out = vc::json::Value::object();
  out["name"] = name;
  out["type"] = type;
  out["size"] = size;
  return out;
}

std::string Conversation::text() const {
  // Written field by field, so the messages (megabytes of Base64) are not
  // copied into a second value first.
  std::string out = "{\"id\":";
  out += json_string(id);
  out += ",\"title\":";
  out += json_string(title);
  out += ",\"createdAt\":";
  out += json_string(created_at);
  out += ",\"updatedAt\":";
  out += json_string(updated_at);
  out += ",\"system\":";
  out += json_string(system);
  out += ",\"messages\":";
  out += vc::json::dump(messages);
  out += ",\"usage\":";
  out += vc::json::dump(usage.json());
  if (!attached.empty()) {
    vc::json::Value entries = vc::json::Value::object();
    for (const auto& [position, files] : attached) {
      vc::json::Value list = vc::json::Value::array();
      for (const Attached& a : files) list.push_back(a.json());
      entries[std::to_string(position)] = std::move(list);
    }
    out += ",\"attached\":";
    out += vc::json::dump(entries);
  }
  out += '}';
  return out;
}

vc::Result<fs::path, std::string> Conversations::path(std::string_view id) const {
  const bool fits = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!fits) return vc::err("no conversation " + vc::text::quoted(id));
  return folder_ / (std::string(id) + ".json");
}

vc::Result<Conversation, std::string> Conversations::get(std::string_view id) const {
  auto file = path(id);
  if (!file) return vc::err(std::move(file).error());
  bool unreadable = false;
  auto conversation = read_conversation(*file, &unreadable);
  if (unreadable) return vc::err("no conversation " + vc::text::quoted(id));
  return conversation;
}

std::vector<vc::json::Value> Conversations::list() const {
  std::vector<Conversation> found;
  std::error_code ec;
  fs::directory_iterator entries(folder_, ec);
  if (ec) return {};
  std::size_t seen = 0;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (++seen > listed_cap) break;
    // The extension after the last dot: `x.json.saving` and `.json` are no
    // conversation.
    const std::string name = it->path().filename().string();
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    bool unreadable = false;
    auto one = read_conversation(it->path(), &unreadable, false);
    if (one) found.push_back(std::move(one).value());
  }
  std::stable_sort(found.begin(), found.end(), [](const Conversation& a, const Conversation& b) {
    return a.updated_at > b.updated_at;
  });
  std::vector<vc::json::Value> out;
  out.reserve(found.size());
  for (Conversation& c : found) {
    vc::json::Value summary = vc::json::Value::object();
    summary["id"] = std::move(c.id);
    summary["title"] = std::move(c.title);
    summary["updatedAt"] = std::move(c.updated_at);
    summary["usage"] = c.usage.json();
    out.push_back(std::move(summary));
  }
  return out;
}

vc::Result<void, std::string> Conversations::save(const Conversation& conversation) const {
  std::error_code ec;
  ec = vc::files::make_private_folders(folder_);
  if (ec) return vc::err(ec.message());
  auto file = path(conversation.id);
  if (!file) return vc::err(std::move(file).error());
  const std::string bytes = conversation.text();
  // A file past the read bound would be written, then neither read nor
  // listed: the one before it stays instead.
  if (bytes.size() > conversation_cap) return vc::err(std::string(too_large));
  auto turn = save_turns().of(save_key(*file));
  std::lock_guard<std::mutex> mine(*turn);
  return vc::files::write_atomic(*file, bytes, {.suffix = ".saving", .plain = true});
}

vc::Result<void, std::string> Conversations::remove(std::string_view id) const {
  auto file = path(id);
  if (!file) return vc::err(std::move(file).error());
  std::error_code ec;
  // A folder at the file's name is no conversation to remove.
  if (fs::is_directory(fs::symlink_status(*file, ec)) || !fs::remove(*file, ec) || ec) {
    return vc::err("no conversation " + vc::text::quoted(id));
  }
  return {};
}

vc::Result<void, std::string> Conversations::rename(std::string_view id,
                                                    std::string_view title) const {
  const std::string_view trimmed = vc::text::trim(title);
  if (trimmed.empty()) return vc::err(std::string("a conversation needs a title"));
  auto conversation = get(id);
  if (!conversation) return vc::err(std::move(conversation).error());
  conversation->title = std::string(first_characters(trimmed, title_characters));
  return save(*conversation);
}

}  // namespace api::agent
