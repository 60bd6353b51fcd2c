// The block tools: a block found by its id in the stored app.json, read, or
// replaced or patched in place and saved through `save_model`. The search
// walks the document, not the parsed model, so the pointer it gives is the
// one the saved text will hold.

#include "api/tools/blocks.hpp"

#include <array>

#include "api/local/apps.hpp"
#include "api/local/pool.hpp"
#include "api/mcp/arguments.hpp"
#include "api/tools/model.hpp"
#include "api/tools/tools.hpp"
#include "velmo_core/broken.hpp"
#include "velmo_core/store/store.hpp"

namespace api::tools {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

constexpr std::array<const char*, 3> held_in = {"children", "body", "tabs"};

// The value at a pointer that `find_block` gave for this very document.
Value& at_place(Value& document, const std::string& pointer) {
  try {
    return document.at(Value::json_pointer(pointer));
  } catch (const Value::exception&) {
    vc::broken("found above");
  }
}

struct FoundBlock {
  Value document;
  Place place;
};

// The stored document and the place of the block `id` in it.
vc::Result<FoundBlock, std::string> located(vc::store::Store& store, const std::string& id) {
  auto document = model_json(store);
  if (!document) return vc::err(std::move(document).error());
  auto place = find_block(*document, id);
  if (!place) return vc::err("no block `" + id + "` in the app's screens");
  return FoundBlock{std::move(*document), std::move(*place)};
}

bool block_arg_given(const Value& arguments, const char* key) {
  return arguments.is_object() && arguments.contains(key);
}

}  // namespace

std::optional<std::string> walk(const Value& node, const std::string& pointer,
                                std::string_view id) {
  if (node.is_object()) {
    auto own = node.find("id");
    if (own != node.end() && own->is_string() && own->get_ref<const std::string&>() == id &&
        node.contains("type")) {
      return pointer;
    }
  }
  if (!node.is_object()) return std::nullopt;
  for (const char* key : held_in) {
    auto items = node.find(key);
    if (items == node.end() || !items->is_array()) continue;
    for (std::size_t i = 0; i < items->size(); ++i) {
      auto found = walk((*items)[i], pointer + "/" + key + "/" + std::to_string(i), id);
      if (found) return found;
    }
  }
  return std::nullopt;
}

std::optional<Place> find_block(const Value& document, std::string_view id) {
  if (!document.is_object()) return std::nullopt;
  auto screens = document.find("screens");
  if (screens == document.end() || !screens->is_object()) return std::nullopt;
  for (auto screen = screens->begin(); screen != screens->end(); ++screen) {
    std::string pointer = "/screens/";
    vc::json::append_pointer_token(pointer, screen.key());
    if (auto found = walk(screen.value(), pointer, id))
      return Place{screen.key(), std::move(*found)};
  }
  return std::nullopt;
}

vc::runtime::Task<mcp::Body> get_block(local::LocalApps& apps, const Value& arguments) {
  auto opened = co_await open(apps, arguments);
  if (!opened) co_return vc::err(std::move(opened).error());
  auto id = mcp::string(arguments, "id");
  if (!id) co_return vc::err(std::move(id).error());
  auto job = [store = std::move(opened->store), id = std::move(*id)]() -> mcp::Body {
    auto found = located(*store, id);
    if (!found) return vc::err(std::move(found).error());
    Value out = Value::object();
    out["screen"] = found->place.screen;
    out["path"] = found->place.pointer;
    out["block"] = std::move(at_place(found->document, found->place.pointer));
    return mcp::Outcome{std::move(out), false};
  };
  co_return co_await local::on_pool(job);
}

vc::runtime::Task<mcp::Body> update_block(local::LocalApps& apps, const Value& arguments) {
  auto opened = co_await open(apps, arguments);
  if (!opened) co_return vc::err(std::move(opened).error());
  auto id = mcp::string(arguments, "id");
  if (!id) co_return vc::err(std::move(id).error());
  const bool whole = block_arg_given(arguments, "block");
  const bool either = whole != block_arg_given(arguments, "patch");
  // As for every change of app.json: the job owns what it reads and the
  // app's model turn, from the read of the stored document to the write.
  auto turn = apps.model_turn(opened->app.id);
  auto held = std::make_shared<local::Turn::Held>(co_await turn->take());
  auto job = [store = std::move(opened->store), id = std::move(*id),
              change = mcp::member(arguments, whole ? "block" : "patch"), whole, either, turn,
              held]() -> mcp::Body {
    auto found = located(*store, id);
    if (!found) return vc::err(std::move(found).error());
    if (!either) {
      return vc::err(
          std::string("give either `block` (the whole block) or `patch` (a JSON Patch on it)"));
    }
    Value& current = at_place(found->document, found->place.pointer);
    Value block;
    if (whole) {
      block = change;
    } else {
      auto applied = patched(current, change);
      if (!applied) return vc::err(std::move(applied).error());
      block = std::move(*applied);
    }
    if (!block.is_object()) return vc::err(std::string("a block is an object"));
    // A block keeps its id: another one is overwritten where it stands, a
    // missing one is added last.
    block["id"] = id;
    Value changed = found->document;
    at_place(changed, found->place.pointer) = std::move(block);
    if (auto kept = keeps_sensitive(*store, found->document, changed); !kept) {
      return vc::err(kept.error());
    }
    return save_model(*store, std::move(changed));
  };
  co_return co_await local::on_pool(job);
}

}  // namespace api::tools
