/*
 * Handles a service's settings at both ends: an admin's object is checked by its service before it
 * is stored, and a running call reads the stored object back as a typed struct. The read applies
 * the struct's JSON reader but not the service's own check, so a caller that relies on a checked
 * value has to check it again.
 */
#include "velmo_core/builtins/settings.hpp"

#include <fmt/format.h>

#include "velmo_core/builtins/call.hpp"
#include "velmo_core/builtins/llm.hpp"
#include "velmo_core/builtins/mail.hpp"
#include "velmo_core/builtins/web.hpp"
#include "velmo_core/builtins/whatsapp.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::builtins {

store::Outcome<json::Value> check_settings(BuiltIn service, const json::Value& settings) {
  if (settings.is_null()) return json::Value::object();
  if (!settings.is_object())
    return err(store::Error::invalid("a service's settings are an object"));
  switch (service) {
    case BuiltIn::web:
      return web::check_settings(settings);
    case BuiltIn::llm: {
      // This check fails with bare words where the others give a store error, so the code is added
      // here.
      auto checked = llm::check_settings(settings);
      if (!checked) return err(store::Error::invalid(std::move(checked).error()));
      return std::move(checked).value();
    }
    case BuiltIn::mail:
      return mail::check_settings(settings);
    case BuiltIn::whatsapp:
      return whatsapp::check_settings(settings);
  }
  return err(store::Error::internal("no such service"));
}

template <class S>
runtime::Task<store::Outcome<S>> Call::settings(BuiltIn service) const {
  std::shared_ptr<store::Store> from = store;
  const std::string name(builtins::name(service));
  auto job = [from, name]() -> store::Outcome<json::Value> { return from->service_settings(name); };
  auto read = co_await runtime::blocking(std::move(job));
  // Two things can fail: the job on the blocking pool, then the store's read inside it.
  if (!read) co_return err(store::Error::internal(std::move(read).error().text));
  if (!read->ok()) co_return err(std::move(*read).error());
  json::Value stored = std::move(*read).value();
  // A stored value that isn't an object (a file made elsewhere) is no
  // setting at all.
  if (!stored.is_object()) stored = json::Value::object();
  auto typed = json::from_value<S>(stored);
  if (!typed) {
    co_return err(store::Error::internal(
        fmt::format("the settings of `{}`: {}", name, typed.error().text())));
  }
  co_return std::move(typed).value();
}

// The template's body is in this file, so a type that another file asks for has to be instantiated
// here.
template runtime::Task<store::Outcome<llm::Settings>> Call::settings<llm::Settings>(
    BuiltIn service) const;
template runtime::Task<store::Outcome<web::Settings>> Call::settings<web::Settings>(
    BuiltIn service) const;

}  // namespace velmo_core::builtins
