#pragma once
// The tools on an app's scripts and the files of its PDF templates: the
// scripts at a glance and one as declared (with the source of a script of
// before flows), and one file written under templates/ with the problems
// the whole-app check then finds in the templates.

#include "api/mcp/context.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api::local {
class LocalApps;
}

namespace api::tools {

// The largest image or font copied into templates/.
inline constexpr std::size_t template_file_cap = 2'097'152;

// {"scripts": one entry per script of app.json, in its order: a flow's
// steps counted and what they touch; else its file and whether the app
// holds it}.
velmo_core::runtime::Task<mcp::Body> list_scripts(local::LocalApps& apps,
                                                  const velmo_core::json::Value& arguments);

// {"name", "declared"}, and for a script with a text `file` its "source"
// and the instruction to rewrite it as a flow.
velmo_core::runtime::Task<mcp::Body> get_script(local::LocalApps& apps,
                                                const velmo_core::json::Value& arguments);

// Writes templates/<name>: `content` for a template or a sample, `file` (an
// absolute path, its bytes those of the image or font its name says, at
// most 2 MiB) for an image or a font, kept as Base64. {"written",
// "problems": the check's problems under templates/}, failed on an error.
velmo_core::runtime::Task<mcp::Body> write_template(local::LocalApps& apps,
                                                    const velmo_core::json::Value& arguments);

}  // namespace api::tools
