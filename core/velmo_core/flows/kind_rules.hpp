#pragma once
// What a step's kind writes and which built-in service it needs, written once
// for both forms of a step: the one that owns its texts and values
// (`flows::Kind`) and the one that borrows them from the script's JSON
// (`flows::borrowed::Kind`), so the two can never disagree.

#include <optional>

#include "velmo_core/builtins/builtin.hpp"

namespace velmo_core::flows::rules {

template <class K>
bool writes(const K& kind) {
  using Other = typename K::Other;
  if (kind.template as<typename K::Create>() || kind.template as<typename K::Update>() ||
      kind.template as<typename K::Delete>()) {
    return true;
  }
  const Other* other = kind.template as<Other>();
  if (!other) return false;
  const auto& n = other->name;
  if (n == "pdf" || n == "mail" || n == "excel" || n == "whatsapp") return true;
  if (n == "files") {
    for (const auto& [key, v] : other->args) {
      if (key == "write" || key == "delete") return true;
    }
  }
  return false;
}

template <class K>
std::optional<builtins::BuiltIn> service(const K& kind) {
  const auto* other = kind.template as<typename K::Other>();
  if (!other) return std::nullopt;
  if (other->name == "scrape") return builtins::BuiltIn::web;
  if (other->name == "ask") return builtins::BuiltIn::llm;
  if (other->name == "mail") return builtins::BuiltIn::mail;
  if (other->name == "whatsapp") return builtins::BuiltIn::whatsapp;
  return std::nullopt;
}

}  // namespace velmo_core::flows::rules
