#include "velmo_core/builtins/needs.hpp"

#include <gtest/gtest.h>

#include <set>

#include "velmo_core/check/problem.hpp"
#include "velmo_core/model/model.hpp"

namespace velmo_core::builtins {
namespace {

model::Model with_scripts(std::vector<std::pair<std::string, std::vector<BuiltIn>>> scripts) {
  model::Model m;
  for (auto& [name, services] : scripts) {
    model::Script s;
    s.services = std::move(services);
    m.scripts.add(name, std::move(s));
  }
  return m;
}

using Strings = std::vector<std::string>;

TEST(Needs, ListsTheDeclaredServicesInTheirOrderWithTheirScripts) {
  auto m = with_scripts({{"zeta", {BuiltIn::whatsapp, BuiltIn::web}},
                         {"alpha", {}},
                         {"mid", {BuiltIn::web, BuiltIn::mail}}});
  auto n = needs(m);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0], (Need{BuiltIn::web, "reads web pages, through Firecrawl (web.scrape)",
                        Strings{"FIRECRAWL_API_KEY"}, Strings{"zeta", "mid"}}));
  EXPECT_EQ(n[1], (Need{BuiltIn::mail, "sends e-mails (mail.send)",
                        Strings{"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}, Strings{"mid"}}));
  EXPECT_EQ(n[2], (Need{BuiltIn::whatsapp, "sends WhatsApp messages (whatsapp.send)",
                        Strings{"WHATSAPP_TOKEN"}, Strings{"zeta"}}));
  EXPECT_TRUE(needs(with_scripts({{"a", {}}})).empty());
  EXPECT_TRUE(needs(model::Model{}).empty());
}

TEST(Needs, PlatformCreditsAndMailWaiveTheirSecrets) {
  auto m = with_scripts({{"s", {BuiltIn::llm, BuiltIn::mail}}});
  auto plain = needs_in(m, false, false);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].what, "asks Claude, on Velmo Cloud's credits or the app's own key (llm.ask)");
  EXPECT_EQ(plain[0].secrets, Strings{"ANTHROPIC_API_KEY"});
  auto credits = needs_in(m, true, false);
  EXPECT_TRUE(credits[0].secrets.empty());
  EXPECT_EQ(credits[1].secrets, (Strings{"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}));
  auto mail = needs_in(m, false, true);
  EXPECT_EQ(mail[0].secrets, Strings{"ANTHROPIC_API_KEY"});
  EXPECT_TRUE(mail[1].secrets.empty());
  EXPECT_EQ(mail[1].scripts, Strings{"s"});
}

TEST(UnsetSecrets, WarnsOncePerServiceNamingEveryUnsetSecret) {
  auto m = with_scripts({{"send", {BuiltIn::mail}},
                         {"ask", {BuiltIn::llm, BuiltIn::web}},
                         {"again", {BuiltIn::mail, BuiltIn::whatsapp}}});
  struct Case {
    std::set<std::string> set;
    Strings messages;
  };
  const std::vector<Case> cases = {
      {{"FIRECRAWL_API_KEY", "ANTHROPIC_API_KEY", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
        "WHATSAPP_TOKEN"},
       {}},
      {{"FIRECRAWL_API_KEY", "ANTHROPIC_API_KEY", "WHATSAPP_TOKEN"},
       {"/scripts/send/services: `mail` needs the app's secrets AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY, not set here: the app's admin sets them in the app's settings, "
        "under Secrets"}},
      {{"FIRECRAWL_API_KEY", "AWS_ACCESS_KEY_ID"},
       {"/scripts/ask/services: `llm` needs the app's secret ANTHROPIC_API_KEY, not set here: the "
        "app's admin sets it in the app's settings, under Secrets",
        "/scripts/send/services: `mail` needs the app's secret AWS_SECRET_ACCESS_KEY, not set "
        "here: the app's admin sets it in the app's settings, under Secrets",
        "/scripts/again/services: `whatsapp` needs the app's secret WHATSAPP_TOKEN, not set here: "
        "the app's admin sets it in the app's settings, under Secrets"}},
  };
  for (const Case& c : cases) {
    auto problems =
        unset_secrets(m, [&](std::string_view name) { return !c.set.contains(std::string(name)); });
    Strings messages;
    for (const auto& p : problems) {
      EXPECT_EQ(p.severity, check::Severity::warning);
      EXPECT_EQ(p.file, "app.json");
      EXPECT_EQ(p.line, std::nullopt);
      messages.push_back(p.message);
    }
    EXPECT_EQ(messages, c.messages);
  }
}

TEST(BuiltIn, WritesItsNameAsJson) {
  json::Value v =
      std::vector<BuiltIn>{BuiltIn::web, BuiltIn::llm, BuiltIn::mail, BuiltIn::whatsapp};
  EXPECT_EQ(v.dump(), R"(["web","llm","mail","whatsapp"])");
  // And reads it back.
  auto back = json::from_text<std::vector<BuiltIn>>(v.dump());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 4u);
}

}  // namespace
}  // namespace velmo_core::builtins
