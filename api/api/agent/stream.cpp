/*
 * Sends one model request and turns the streamed bytes into a reply. Each read goes through the
 * splitter, which hands over whole events; event_data takes the JSON out of them and
 * Assembly::take applies it to the blocks, giving back text to show or a failure. Blocks, usage
 * and stop reason gather in the Assembly, which finished uses up when the stream ends with a stop
 * reason and stopped when the panel leaves. The shown flag governs retries: once text has gone to
 * the panel, a failure while streaming is not marked for another try.
 */
#include "api/agent/stream.hpp"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/text.hpp"

namespace api::agent {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

// The event's "index" when it is a non-negative integer, else 0.
std::size_t event_index(const Value& data) {
  auto at = data.find("index");
  if (at == data.end()) return 0;
  if (at->is_number_unsigned()) {
    auto n = at->get<std::uint64_t>();
    // Clamped rather than cast, so a huge index can't wrap round to a small one and change a real
    // block.
    return n > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                       : static_cast<std::size_t>(n);
  }
  if (at->is_number_integer() && at->get<std::int64_t>() >= 0) {
    return static_cast<std::size_t>(at->get<std::int64_t>());
  }
  return 0;
}

// The pointer goes into v, so it holds only while v lives and isn't changed.
const Value* member_ptr(const Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto at = v.find(key);
  return at == v.end() ? nullptr : &*at;
}

// A missing member and one of another type both give "", so callers can compare the result without
// checking first.
std::string member_text(const Value& v, const char* key) {
  const Value* m = member_ptr(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// Appends to a member, taken as empty when absent or not a text; a new
// member goes last.
void append_to_member(Value& block, const char* key, std::string_view piece) {
  auto at = block.find(key);
  if (at == block.end()) {
    block[key] = std::string(piece);
  } else if (at->is_string()) {
    at->get_ref<std::string&>().append(piece);
  } else {
    *at = std::string(piece);
  }
}

// The seconds of a `retry-after` given as a whole number.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  for (unsigned char c : value) {
    // A date, the header's other form, holds spaces and ends here; "120" and "+120" both give 120.
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

ModelFailure cut_off_failure(std::string detail, bool shown) {
  ModelFailure f;
  f.message = detail.empty() ? "the answer was cut off" : "the answer was cut off: " + detail;
  // Another try starts the answer afresh, so it is offered only while the panel has seen none of
  // it.
  f.retry = !shown;
  return f;
}

}  // namespace

Value event_data(std::string_view event, std::string* raw) {
  std::string data;
  bool any = false;
  // Repaired per event and not per read, since a character's bytes may be split between two reads
  // and are whole again here.
  const std::string text = vc::text::valid_or_replaced(event);
  std::string_view rest(text);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Other fields, "event:" among them, are passed over: the type is read from the JSON itself.
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    std::size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
    data.append(line.substr(lead));
    any = true;
  }
  if (!any) return Value();
  auto parsed = vc::json::parse(data);
  // Moved out only after the parse has read it, and handed over even when it isn't JSON.
  if (raw) *raw = std::move(data);
  return parsed ? std::move(parsed).value() : Value();
}

// Goes by the data's own "type"; a type not handled here changes nothing and gives an empty step.
Assembly::Step Assembly::take(const Value& data, std::string_view raw) {
  Step step;
  const std::string type = member_text(data, "type");
  if (type == "message_start") {
    const Value* message = member_ptr(data, "message");
    const Value* usage = message ? member_ptr(*message, "usage") : nullptr;
    usage_ = usage ? *usage : Value();
  } else if (type == "content_block_start") {
    const std::size_t index = event_index(data);
    if (index > block_index_at_most) return step;
    // A start at index 2 with no blocks yet makes three, the first two being empty objects. The
    // bound above keeps one event from forcing a huge allocation.
    if (index >= blocks_.size()) blocks_.resize(index + 1);
    const Value* block = member_ptr(data, "content_block");
    blocks_[index] = Building{block && block->is_object() ? *block : Value::object(), {}};
  } else if (type == "content_block_delta") {
    const std::size_t index = event_index(data);
    // A delta past the last block made has nothing to grow and is dropped.
    if (index >= blocks_.size()) return step;
    Building& b = blocks_[index];
    static const Value none;
    const Value* d = member_ptr(data, "delta");
    const Value& delta = d ? *d : none;
    const std::string kind = member_text(delta, "type");
    if (kind == "text_delta") {
      std::string piece = member_text(delta, "text");
      append_to_member(b.block, "text", piece);
      step.text = std::move(piece);
    } else if (kind == "thinking_delta") {
      append_to_member(b.block, "thinking", member_text(delta, "thinking"));
    } else if (kind == "signature_delta") {
      append_to_member(b.block, "signature", member_text(delta, "signature"));
    } else if (kind == "citations_delta") {
      auto at = b.block.find("citations");
      if (at == b.block.end()) {
        b.block["citations"] = Value::array();
        // Looked up again, because adding a member can move the object's storage and leave the
        // earlier iterator dangling.
        at = b.block.find("citations");
      }
      if (at->is_array()) {
        const Value* citation = member_ptr(delta, "citation");
        at->push_back(citation ? *citation : Value());
      }
    } else if (kind == "input_json_delta") {
      // A piece is only a fragment of JSON, such as {"ro and then w":1}, so the pieces are joined
      // here and parsed once the block stops.
      b.input.append(member_text(delta, "partial_json"));
    }
  } else if (type == "content_block_stop") {
    const std::size_t index = event_index(data);
    if (index >= blocks_.size()) return step;
    Building& b = blocks_[index];
    // Without any pieces, the input that the block's start gave stays as it is.
    if (member_text(b.block, "type") == "tool_use" && !b.input.empty()) {
      auto parsed = vc::json::parse(b.input);
      if (parsed) {
        b.block["input"] = std::move(parsed).value();
      } else {
        // Input that doesn't parse is kept as text under one key, so the block's input is still an
        // object and the reply goes on.
        Value invalid = Value::object();
        invalid["INVALID_JSON"] = b.input;
        b.block["input"] = std::move(invalid);
      }
    }
  } else if (type == "message_delta") {
    const Value* delta = member_ptr(data, "delta");
    const Value* reason = delta ? member_ptr(*delta, "stop_reason") : nullptr;
    if (reason && reason->is_string()) stop_reason_ = reason->get<std::string>();
    const Value* usage = member_ptr(data, "usage");
    if (usage && usage->is_object() && usage_.is_object()) {
      // Merged key by key, so figures from message_start last until they are named again: input 10
      // and output 1, then output 50, give input 10 and output 50.
      for (auto it = usage->begin(); it != usage->end(); ++it) usage_[it.key()] = it.value();
    }
  } else if (type == "error") {
    const Value* error = member_ptr(data, "error");
    const bool overloaded = error && member_text(*error, "type") == "overloaded_error";
    // The HTTP status was 200 by the time this event came, so explain is given one that fits: 529
    // for an overload, 500 for the rest.
    step.failure = explain(overloaded ? 529 : 500, raw);
    step.failure->retry_after.reset();
  }
  return step;
}

Reply Assembly::finished() && {
  Reply r;
  r.content.reserve(blocks_.size());
  // Blocks are moved out, hence the && on the method: the assembly is spent afterwards. Indexes
  // that never started stay in as empty objects.
  for (auto& b : blocks_) r.content.push_back(std::move(b.block));
  r.stop_reason = std::move(stop_reason_);
  r.usage = std::move(usage_);
  return r;
}

Reply Assembly::stopped() && {
  Reply r;
  for (auto& b : blocks_) {
    // Thinking and tool uses may have been cut midway and are left out; a text cut midway can
    // still be read.
    if (member_text(b.block, "type") == "text" && !member_text(b.block, "text").empty()) {
      r.content.push_back(std::move(b.block));
    }
  }
  r.stop_reason = "stopped";
  r.usage = std::move(usage_);
  return r;
}

ModelFailure unsent(const vc::http::Error& error) {
  ModelFailure f;
  if (error.fault == vc::http::Fault::unresolved || error.fault == vc::http::Fault::unreachable) {
    f.message =
        "Velmo needs a connection to Velmo Console: the agent works online; changing the app by "
        "hand works without";
  } else {
    f.message = "Velmo Console can't be reached: " + error.message;
    // Only these other faults are marked for another try.
    f.retry = true;
  }
  return f;
}

vc::http::Request model_request(const Settings& settings, const Value& body,
                                std::chrono::milliseconds idle) {
  vc::http::Request request;
  request.method = "POST";
  // Settings can be filled without from_session, so the slashes are trimmed here too; otherwise
  // the path would start with two.
  std::string_view base(settings.base);
  while (base.ends_with('/')) base.remove_suffix(1);
  request.url = fmt::format("{}/v1/messages", base);
  settings.authorize(request);
  request.headers.push_back({"anthropic-version", std::string(api_version)});
  request.headers.push_back({"content-type", "application/json"});
  if (body.is_object() && body.contains("fallbacks")) {
    request.headers.push_back({"anthropic-beta", std::string(fallback_beta)});
  }
  request.body = vc::json::dump(body);
  // A reply may stream for many minutes and grow without a cap of the
  // client's: silence ends it, and the reader bounds what it keeps.
  request.timeout.reset();
  request.limit.reset();
  request.idle = idle;
  return request;
}

vc::runtime::Task<vc::Result<Reply, ModelFailure>> stream(const vc::http::Client& client,
                                                          const Settings& settings,
                                                          const Value& body, const Sender& events,
                                                          bool& shown,
                                                          std::chrono::milliseconds idle) {
  auto opening = client.open(model_request(settings, body, idle));
  auto opened = co_await std::move(opening);
  if (!opened) co_return vc::err(unsent(opened.error()));
  vc::http::Stream response = std::move(opened).value();

  if (response.status() != 200) {
    std::optional<std::uint64_t> after;
    for (const auto& h : response.headers()) {
      if (h.name == "retry-after") {
        // The first such header decides, even when its value gives no number.
        after = retry_after_seconds(h.value);
        break;
      }
    }
    std::string text;
    for (;;) {
      auto reading = response.next();
      auto piece = co_await std::move(reading);
      // A failed read ends the body just as its normal end does: the status already tells of the
      // failure, and explain gets the text so far.
      if (!piece || !*piece) break;
      text.append(**piece);
      if (text.size() >= error_body_at_most) {
        text.resize(error_body_at_most);
        break;
      }
    }
    ModelFailure f =
        explain(static_cast<std::uint16_t>(response.status()), vc::text::valid_or_replaced(text));
    f.retry_after = after;
    co_return vc::err(std::move(f));
  }

  Assembly assembly;
  EventSplitter splitter;
  for (;;) {
    if (events.gone()) co_return std::move(assembly).stopped();
    auto reading = response.next();
    auto leaving = events.until_gone();
    // Raced against the panel's leaving, so that a silent model can't hold the answer until the
    // idle time runs out.
    auto raced = co_await vc::runtime::first_of(std::move(reading), std::move(leaving));
    if (raced.index() == 1) co_return std::move(assembly).stopped();
    auto piece = std::get<0>(std::move(raced));
    if (!piece) co_return vc::err(cut_off_failure(piece.error().message, shown));
    if (!*piece) {
      // An end without a stop reason means the stream broke off, and a partial reply must not pass
      // as finished.
      if (assembly.stop_reason().empty()) co_return vc::err(cut_off_failure({}, shown));
      co_return std::move(assembly).finished();
    }
    std::vector<std::string> texts;
    std::optional<ModelFailure> failed;
    // The callback can't co_await, so it only gathers the texts, which are sent after feed
    // returns. Events that follow a failure in the same read are skipped.
    const bool kept = splitter.feed(**piece, [&](std::string_view event) {
      if (failed) return;
      std::string raw;
      Value data = event_data(event, &raw);
      if (data.is_null()) return;
      auto step = assembly.take(data, raw);
      if (step.text) texts.push_back(std::move(*step.text));
      if (step.failure) failed = std::move(step.failure);
    });
    // Pieces of text before a failure in the same read are still shown.
    for (auto& t : texts) {
      // Set before the send is awaited, so a piece on its way already rules out a retry.
      shown = true;
      auto sending = events.send(Event::text_piece(std::move(t)));
      co_await std::move(sending);
    }
    if (failed) {
      failed->retry = failed->retry && !shown;
      co_return vc::err(std::move(*failed));
    }
    // Tested last, so that the events this read did complete are shown or reported first.
    if (!kept) co_return vc::err(cut_off_failure({}, shown));
  }
}

}  // namespace api::agent
