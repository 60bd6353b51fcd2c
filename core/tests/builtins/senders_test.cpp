// The settings' check by service and the table of outbox senders.

#include "velmo_core/builtins/senders.hpp"

#include <gtest/gtest.h>

#include "velmo_core/builtins/llm.hpp"
#include "velmo_core/builtins/mail.hpp"
#include "velmo_core/builtins/settings.hpp"
#include "velmo_core/builtins/web.hpp"
#include "velmo_core/builtins/whatsapp.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace velmo_core::builtins {
namespace {

using json::Value;

// What the service's own check makes of an object, as an outcome.
store::Outcome<Value> own(BuiltIn service, const Value& v) {
  // Calls each service's check directly, without the dispatcher under test, so that the test can
  // hold both outcomes against each other.
  switch (service) {
    case BuiltIn::web:
      return web::check_settings(v);
    case BuiltIn::llm: {
      // The llm check's error isn't a store::Error, so it is wrapped as an invalid argument here;
      // without that its refusals couldn't be compared with the dispatcher's.
      auto got = llm::check_settings(v);
      if (!got) return err(store::Error::invalid(got.error()));
      return std::move(got).value();
    }
    case BuiltIn::mail:
      return mail::check_settings(v);
    case BuiltIn::whatsapp:
      return whatsapp::check_settings(v);
  }
  // Reached only by a value outside the four cases above.
  return err(store::Error::internal("no service"));
}

// For each service, null has to give an empty object, JSON of another kind the one shared refusal,
// and an object exactly what the service's own check gives.
TEST(ServiceSettings, NullIsEmptyAndOnlyObjectsReachTheirService) {
  const char* not_objects[] = {"true", "0", "\"x\"", "[]", "[{}]", "1.5"};
  const char* objects[] = {"{}",
                           R"({"baseUrl": " https://Scrape.example.com/ "})",
                           R"({"model": " claude-haiku-5-5 ", "dailyTokens": 5})",
                           R"({"baseUrl": "http://scrape.example.com"})",
                           R"({"model": "Claude"})",
                           R"({"unknown": 1})"};
  for (BuiltIn service : all) {
    auto null = check_settings(service, nullptr);
    ASSERT_TRUE(null.ok()) << name(service);
    EXPECT_EQ(*null, Value::object());
    for (const char* text : not_objects) {
      auto got = check_settings(service, Value::parse(text));
      ASSERT_FALSE(got.ok()) << text;
      EXPECT_EQ(got.error().code, store::Code::invalid_argument);
      EXPECT_EQ(got.error().message, "a service's settings are an object");
    }
    // Each service gets the same objects, among them ones written for another service. Web's check
    // refuses unknown fields, so the object with `model` would show a call sent to the wrong
    // check.
    for (const char* text : objects) {
      const Value v = Value::parse(text);
      auto got = check_settings(service, v);
      auto want = own(service, v);
      ASSERT_EQ(got.ok(), want.ok()) << name(service) << " " << text;
      if (got.ok()) {
        EXPECT_EQ(*got, *want);
      } else {
        EXPECT_EQ(got.error(), want.error());
      }
    }
  }
  // The llm check's message becomes invalid-argument.
  auto refused = check_settings(BuiltIn::llm, {{"model", "Claude"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, store::Code::invalid_argument);
  EXPECT_EQ(refused.error().message, "\"Claude\" is not a Claude model's id: `claude-haiku-5-5`");
  // The value comes back normalized, not just accepted: spaces trimmed, host in lower case, the
  // trailing slash gone.
  auto web = check_settings(BuiltIn::web, {{"baseUrl", " https://Scrape.example.com/ "}});
  ASSERT_TRUE(web.ok());
  EXPECT_EQ(json::dump(*web), R"({"baseUrl":"https://scrape.example.com"})");
}

TEST(Senders, MailAndWhatsappOnly) {
  runtime::Runtime rt;
  auto client = http::Client::make(rt);
  ASSERT_TRUE(client.ok());
  // The client is moved into the endpoints, which the table's senders are then built from.
  auto endpoints = std::make_shared<const Endpoints>(Endpoints::with(std::move(client).value()));
  const outbox::Senders table = senders(endpoints);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.count(BuiltIn::web), 0u);
  EXPECT_EQ(table.count(BuiltIn::llm), 0u);
  // Both the key and a non-null sender are required, since a null entry would still count in the
  // size.
  ASSERT_TRUE(table.count(BuiltIn::mail) && table.at(BuiltIn::mail));
  ASSERT_TRUE(table.count(BuiltIn::whatsapp) && table.at(BuiltIn::whatsapp));
  // The cast gives null for an object of another type, so two senders under swapped keys would
  // fail here although the size and the keys are right.
  EXPECT_NE(dynamic_cast<const mail::MailSender*>(table.at(BuiltIn::mail).get()), nullptr);
  EXPECT_NE(dynamic_cast<const whatsapp::WhatsappSender*>(table.at(BuiltIn::whatsapp).get()),
            nullptr);
}

}  // namespace
}  // namespace velmo_core::builtins
