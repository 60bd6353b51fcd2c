/*
 * Turns a custom block's JSON into a self-contained HTML page and the security policy that
 * confines it, and checks which outside scripts its markup asks for. The page is assembled from
 * the block's text members around a fixed bridge script, with the CSS and JavaScript escaped so
 * that they can't close their own elements. The policy is built separately from a list of hosts,
 * normally one already narrowed to what the app allows. Script checking scans the raw markup for
 * sources, takes the host out of each address and compares it with the given list. Block lookup
 * walks the nested JSON and hands out pointers into it, so the model must outlive the answers.
 */
#include "velmo_core/model/custom.hpp"

#include "velmo_core/model/model.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/url/url.hpp"

namespace velmo_core::model::custom {
namespace {

char ascii_lower(char c) {
  // ASCII only and independent of the locale: bytes of a UTF-8 sequence pass through unchanged, so
  // a lowered copy has the same length and offsets as its source. The scans below rely on that.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Only a host name may reach the policy text: anything else could end a
// directive and add one of its own ("x; connect-src *").
bool host_name(std::string_view s) {
  // 253 is the longest host name DNS can carry in text form. Colons and asterisks fail the
  // character test below, so neither a port nor a wildcard passes.
  if (s.empty() || s.size() > 253) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The view points into the string held by `block`, so it is valid only while the block lives and
// stays unchanged.
std::string_view text_member(const json::Value& block, const char* name) {
  if (!block.is_object()) return {};
  auto it = block.find(name);
  if (it == block.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// A closing tag inside a raw-text element ends it whatever the case of its
// name, so every "</style" or "</script", in any case, gets a backslash after
// the "<"; CSS and JavaScript read "<\/" as "</" in strings and comments.
std::string escape_end_tags(std::string_view text, std::string_view tag) {
  std::string out;
  out.reserve(text.size());
  // The search runs on the lowered copy while the output is cut from the original at the same
  // offsets, so the text keeps its case. `tag` must therefore be given in lower case.
  const std::string lowered = ascii_lower(text);
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = lowered.find(tag, from);
    if (at == std::string::npos) break;
    out.append(text.substr(from, at + 1 - from));  // up to and with the "<"
    out += '\\';
    // Continues at the "/", which the next append copies. With "a</STYLE>" the match is at 1: "a<"
    // and a backslash go out, then "/STYLE>" follows, giving "a<\/STYLE>".
    from = at + 1;
  }
  out.append(text.substr(from));
  return out;
}

// The five characters HTML counts as white space inside a tag.
bool tag_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Calls get a rising `id` and wait in `pending` until a message with that id settles their
// promise; an answer with an unknown id is dropped. Each context message replaces `context`, sets
// its theme entries as style properties on the root element and runs the listeners, while `ready`
// resolves with the first one only. "hello" is sent last, once the message listener and
// `window.velmo` exist, so a reply can't arrive too early. The page embeds this text unescaped, so
// it must never contain a closing script tag.
constexpr std::string_view bridge_script = R"js((() => {
  "use strict";
  const parent = window.parent;
  const root = document.documentElement;
  const pending = new Map();
  const listeners = new Set();
  let counter = 0;
  let context = null;
  let first;
  const ready = new Promise((resolve) => { first = resolve; });

  const send = (message) => { parent.postMessage(message, "*"); };
  const call = (method, args) => new Promise((resolve, reject) => {
    const id = ++counter;
    pending.set(id, { resolve, reject });
    try {
      send({ velmo: 1, id, method, args });
    } catch (error) {
      pending.delete(id);
      throw error;
    }
  });
  const text = (value) => {
    try { return String(value); } catch (_) { return "an error that can't be shown"; }
  };
  const report = (value) => {
    send({ velmo: 1, method: "error", args: [text(value).slice(0, 1000)] });
  };
  const resize = (height) => {
    send({ velmo: 1, method: "resize", args: [Math.ceil(Number(height))] });
  };

  window.addEventListener("error", (event) => {
    report(event.message ? event.message : event.error);
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    report(reason && reason.message ? reason.message : reason);
  });

  window.addEventListener("message", (event) => {
    // Only the renderer that holds the frame speaks to it; a page opened on
    // its own would otherwise take its own calls for answers.
    if (parent === window || event.source !== parent) return;
    const data = event.data;
    if (data === null || typeof data !== "object" || data.velmo !== 1) return;
    if (data.event === "context") {
      context = data.data;
      const theme = context !== null && typeof context === "object" ? context.theme : undefined;
      if (theme !== null && typeof theme === "object") {
        for (const [name, value] of Object.entries(theme)) root.style.setProperty(name, String(value));
      }
      first(context);
      for (const listener of Array.from(listeners)) {
        try {
          listener(context);
        } catch (error) {
          // Reported as the page's own error, and the other listeners still hear.
          setTimeout(() => { throw error; });
        }
      }
      return;
    }
    const waiting = pending.get(data.id);
    if (waiting === undefined) return;
    pending.delete(data.id);
    if (data.error !== undefined && data.error !== null) {
      const error = new Error(text(data.error.message));
      error.code = data.error.code;
      waiting.reject(error);
    } else {
      waiting.resolve(data.result);
    }
  });

  if (root.getAttribute("data-height") === "auto" && typeof ResizeObserver === "function") {
    new ResizeObserver(() => resize(root.scrollHeight)).observe(root);
  }

  const velmo = Object.freeze({
    ready,
    get context() { return context; },
    onChange(listener) {
      listeners.add(listener);
      return () => { listeners.delete(listener); };
    },
    list: (table, query) => call("list", [table, query == null ? {} : query]),
    get: (table, id) => call("get", [table, id]),
    create: (table, values) => call("create", [table, values]),
    update: (table, id, values) => call("update", [table, id, values]),
    delete: (table, id) => call("delete", [table, id]),
    runScript: (name, input) => call("runScript", [name, input == null ? {} : input]),
    resize: (height) => { resize(height); },
  });
  Object.defineProperty(window, "velmo", { value: velmo, enumerable: true });
  send({ velmo: 1, method: "hello" });
})();
)js";

}  // namespace

const json::Value* find_block(std::span<const json::Value> blocks, std::string_view id) {
  for (const json::Value& block : blocks) {
    if (!block.is_object()) continue;
    auto own = block.find("id");
    // The block itself is tested before its contents, and an `id` that isn't a string never
    // matches.
    if (own != block.end() && own->is_string() && own->get_ref<const std::string&>() == id) {
      return &block;
    }
    auto children = block.find("children");
    if (children != block.end()) {
      // `children` is a JSON value here, so the call picks the overload that treats anything but
      // an array as an empty list.
      if (const json::Value* found = find_block(*children, id)) return found;
    }
    auto tabs = block.find("tabs");
    if (tabs != block.end() && tabs->is_array()) {
      // A tab is only a container: its own `id` is not compared, just the blocks in its
      // `children`.
      for (const json::Value& tab : *tabs) {
        if (!tab.is_object()) continue;
        auto inner = tab.find("children");
        if (inner == tab.end()) continue;
        if (const json::Value* found = find_block(*inner, id)) return found;
      }
    }
  }
  return nullptr;
}

const json::Value* find_block(const json::Value& blocks, std::string_view id) {
  if (!blocks.is_array()) return nullptr;
  return find_block(std::span<const json::Value>(blocks.get_ref<const json::Value::array_t&>()),
                    id);
}

const json::Value* find_block(const Model& model, std::string_view id) {
  for (const auto& [name, screen] : model.screens) {
    if (const json::Value* found = find_block(std::span<const json::Value>(screen.body), id)) {
      return found;
    }
  }
  return nullptr;
}

std::vector<std::string> hosts(const json::Value& block, const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  if (!block.is_object()) return out;
  auto list = block.find("allowedHosts");
  if (list == block.end() || !list->is_array()) return out;
  for (const json::Value& entry : *list) {
    if (!entry.is_string()) continue;
    const std::string& host = entry.get_ref<const std::string&>();
    // The syntax test comes first, so a pattern such as "*.example.com" listed by the block is
    // dropped even if the app allows the same pattern. Duplicates are kept.
    if (host_name(host) && url::host_allowed(allowed, host)) out.push_back(host);
  }
  return out;
}

std::optional<std::string> https_host(std::string_view text) {
  std::string_view s = text::trim(text);
  constexpr std::string_view scheme = "https://";
  if (!s.starts_with(scheme)) return std::nullopt;
  s.remove_prefix(scheme.size());
  // The authority ends at the first "/", "?" or "#"; without one, npos makes it the whole rest.
  std::string_view authority = s.substr(0, s.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority.substr(0, authority.find(':'));
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::vector<std::string> script_sources(std::string_view html) {
  std::vector<std::string> out;
  const std::string lowered = ascii_lower(html);
  const std::string_view low = lowered;
  std::size_t from = 0;
  for (;;) {
    const std::size_t start = low.find("<script", from);
    if (start == std::string_view::npos) break;
    // 7 is the length of "<script", so the attribute search starts right behind the element's
    // name.
    const std::size_t body = start + 7;
    std::size_t end = low.find('>', body);
    // A tag that is never closed runs to the end of the text, so its source is still reported.
    if (end == std::string_view::npos) end = low.size();
    // The match must lie wholly before `end`. Since `at` is at least `body`, reading the character
    // before it stays in range.
    for (std::size_t at = low.find("src", body); at != std::string_view::npos && at + 3 <= end;
         at = low.find("src", at + 1)) {
      const char before = low[at - 1];
      // An attribute name follows white space or a slash, which rules out "data-src". "srcset"
      // passes here but fails below, where "=" must come next.
      if (!tag_space(before) && before != '/') continue;
      std::size_t p = at + 3;
      while (p < end && tag_space(low[p])) ++p;
      if (p >= end || low[p] != '=') continue;
      ++p;
      while (p < end && tag_space(low[p])) ++p;
      std::size_t value_end;
      // Offsets come from the lowered copy, but the value is read from `html` to keep its case. A
      // quoted value whose closing quote is missing or lies past the tag is cut at the tag's end.
      if (p < end && (html[p] == '"' || html[p] == '\'')) {
        const char quote = html[p++];
        value_end = html.find(quote, p);
        if (value_end == std::string_view::npos || value_end > end) value_end = end;
      } else {
        value_end = p;
        while (value_end < end && !tag_space(html[value_end])) ++value_end;
      }
      out.emplace_back(html.substr(p, value_end - p));
      // The first `src` counts, as in HTML, where a repeated attribute is ignored. A script
      // without one adds nothing to the list.
      break;
    }
    from = end;
  }
  return out;
}

std::vector<std::string> check_scripts(std::string_view html,
                                       std::span<const std::string> allowed) {
  std::vector<std::string> out;
  for (const std::string& source : script_sources(html)) {
    const std::optional<std::string> host = https_host(source);
    if (!host) {
      // Relative addresses, other schemes and an empty `src` all end here, because none of them
      // yields a host.
      out.push_back("`<script src=\"" + source +
                    "\">`: a component's scripts are its `js`, or come from an `https://` address "
                    "of its `allowedHosts`");
      continue;
    }
    bool listed = false;
    // `https_host` keeps the case as written, hence the comparison without case. Entries are
    // compared whole, not as patterns.
    for (const std::string& a : allowed) listed = listed || equal_ignoring_case(a, *host);
    if (!listed) {
      out.push_back("`<script src=\"" + source + "\">`: add `" + *host +
                    "` to the block's `allowedHosts` (and have the app's admin approve it), or "
                    "put the code in `js`");
    }
  }
  return out;
}

std::string policy(std::span<const std::string> hosts) {
  std::string sources;
  for (const std::string& host : hosts) {
    // Each source brings its own leading space, so the list can follow any directive directly and
    // an empty list adds nothing. Names that fail the syntax test are left out, whatever the
    // caller passed.
    if (host_name(host)) sources += " https://" + host;
  }
  const std::string connect = sources.empty() ? " 'none'" : sources;
  // Without allow-same-origin the sandbox gives the page an opaque origin. default-src covers the
  // fetch directives not listed, but form-action, base-uri and frame-ancestors don't fall back to
  // it and have to be named.
  return "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'" + sources +
         "; style-src 'unsafe-inline'" + sources + "; img-src data: blob:" + sources +
         "; font-src data:" + sources + "; media-src data: blob:" + sources + "; connect-src" +
         connect + "; form-action 'none'; base-uri 'none'; frame-ancestors 'self'";
}

std::string page(const json::Value& block) {
  bool auto_height = false;
  if (block.is_object()) {
    auto height = block.find("height");
    // Only the string "auto" counts; a number leaves the attribute out, and the bridge then
    // doesn't watch the page's height.
    auto_height = height != block.end() && height->is_string() &&
                  height->get_ref<const std::string&>() == "auto";
  }
  // Goes into the body as markup without escaping, since the block is meant to write its own
  // elements.
  const std::string_view html = text_member(block, "html");
  const std::string css = escape_end_tags(text_member(block, "css"), "</style");
  const std::string js = escape_end_tags(text_member(block, "js"), "</script");
  std::string out;
  out.reserve(html.size() + css.size() + js.size() + bridge_script.size() + 512);
  out += "<!doctype html>\n<html";
  if (auto_height) out += " data-height=\"auto\"";
  // The base style stands before the block's `css`, so that the block's rules win at equal
  // specificity. The var() fallbacks hold until a theme supplies those properties.
  out +=
      "><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
      "initial-scale=1\"><style>html, body { margin: 0; font-family: var(--vs-font, system-ui, "
      "sans-serif); color: var(--vs-text, #0f172a); background: transparent; }</style><style>";
  out += css;
  out += "</style><script>";
  // Stands in the head, ahead of `html`, so scripts inside the markup already find `window.velmo`.
  out += bridge_script;
  out += "</script></head><body>";
  out += html;
  // A module script is deferred until the document is parsed, and its top-level names stay out of
  // the global scope.
  out += "<script type=\"module\">";
  out += js;
  out += "</script></body></html>\n";
  return out;
}

std::string_view bridge() {
  return bridge_script;
}

}  // namespace velmo_core::model::custom
