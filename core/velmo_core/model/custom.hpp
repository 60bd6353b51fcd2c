#pragma once
// Custom blocks: the one place where an app carries its own HTML, CSS and
// JavaScript. The block runs as a page in a sandboxed frame of the app's page,
// reaches the app only through messages to the renderer that hosts the frame
// (the bridge script below speaks them), and may connect only to the hosts
// that both the block lists and the app's admin approved.
//
// A block is its JSON object, as a screen's body holds it; a member that is
// missing or of another JSON type counts as empty.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"

namespace velmo_core::model {
struct Model;
}  // namespace velmo_core::model

namespace velmo_core::model::custom {

// The first block whose `id` is `id`, searched through the model's screens
// in their order; within a list of blocks depth first: a block before what
// it holds, its `children` before its `tabs`' children. The answer points
// into the model; none is nullptr.
const json::Value* find_block(const Model& model, std::string_view id);
// The same search over one list of blocks (a JSON array; anything else holds
// none); the answer points into `blocks`.
const json::Value* find_block(const json::Value& blocks, std::string_view id);
const json::Value* find_block(std::span<const json::Value> blocks, std::string_view id);

// The block's `allowedHosts` that the app's allowed host patterns admit, in
// the block's order. Entries that are not host names are left out.
std::vector<std::string> hosts(const json::Value& block, const std::vector<std::string>& allowed);

// The host of an https address as written ("https://u@Host:8443/p" gives
// "Host"), or none.
std::optional<std::string> https_host(std::string_view text);

// The `src` of each script element of `html`, in document order, values
// keeping their case.
std::vector<std::string> script_sources(std::string_view html);

// One message for each script source of `html` that is not allowed: one that
// is no https address, or whose host is not among `allowed` (the block's
// `allowedHosts`, ASCII case ignored).
std::vector<std::string> check_scripts(std::string_view html, std::span<const std::string> allowed);

// The Content-Security-Policy of a block's page: inline code, data: and blob:
// media and no network, each source directive also admitting exactly the
// https origins of `hosts`.
std::string policy(std::span<const std::string> hosts);

// The block's page: base style, the block's `css`, the bridge script, the
// block's `html` and its `js` as a module script.
std::string page(const json::Value& block);

// The bridge script, the page's first script. It publishes `window.velmo`
// (ready, context, onChange, list, get, create, update, delete, runScript,
// resize) and speaks the message protocol with the parent window: every
// message carries `velmo: 1`; calls are {id, method, args}, answers
// {id, result} or {id, error: {message, code}}, and the renderer sends
// {event: "context", data}; the page also sends "hello", "error" and
// "resize".
std::string_view bridge();

}  // namespace velmo_core::model::custom
