#pragma once
// A new app's first files, and the rules text that tells coding agents how
// an app is made and changed. A new app starts from a small working example
// (a task list) rather than from nothing, so it opens, validates and runs at
// once. (The namespace is plural because `template` is a C++ keyword.)

#include <map>
#include <string>
#include <string_view>

#include "velmo_core/result.hpp"

namespace velmo_core::templates {

// The definition files of a new app named `name` (trimmed): "app.json" and
// "migrations/0001_init.sql", by path. Fails with "the app needs a name"
// for a blank name, and when the name is longer than an app's name may be.
Result<std::map<std::string, std::string>, std::string> definition(std::string_view name);

// The system section of the rules text (CLAUDE.md), markers included.
std::string_view rules();

// The whole rules text as a new app's CLAUDE.md holds it.
std::string_view rules_file();

}  // namespace velmo_core::templates
