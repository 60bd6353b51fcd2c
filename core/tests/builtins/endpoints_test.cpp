/*
 * Checks the default service addresses and the session that several Studio values share through
 * one SharedSession pointer. What is written through the session shows in each Studio's current()
 * at once, also while other threads read. A writer that throws while holding its guard leaves the
 * session poisoned for later readers and writers; a reader that throws does not.
 */
#include "velmo_core/builtins/endpoints.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "velmo_core/builtins/base_url.hpp"

namespace velmo_core::builtins {
namespace {

TEST(Endpoints, DefaultsAreThePublicServicesWithOneClient) {
  Endpoints e = Endpoints::defaults();
  EXPECT_EQ(e.firecrawl, "https://api.firecrawl.dev");
  EXPECT_EQ(e.anthropic, "https://api.anthropic.com");
  EXPECT_EQ(e.graph, "https://graph.facebook.com/v26.0");
  EXPECT_EQ(e.ses, std::nullopt);
  EXPECT_FALSE(e.studio.has_value());
  EXPECT_FALSE(e.gateway.has_value());
  EXPECT_FALSE(e.platform_mail.has_value());
  // Each is a base address the settings' rule keeps as it is.
  for (const std::string& base : {e.firecrawl, e.anthropic, e.graph}) {
    // A refused address would come back as the empty string here and so differ from base.
    EXPECT_EQ(check_base_url(base).value_or(""), base);
  }
}

TEST(StudioSession, IsSharedAndReplacedUnderTheSession) {
  auto session = std::make_shared<SharedSession>("the session");
  // Both hold the same session, so the write below goes past a and is then read through b.
  Studio a{session, std::string("app-1")}, b{session, std::nullopt};
  EXPECT_EQ(a.current(), std::nullopt);
  *session->write() = StudioSession{"https://g1", "token-1"};
  EXPECT_EQ(b.current(), (StudioSession{"https://g1", "token-1"}));

  // Readers copy while the desktop renews: each sees one whole session.
  std::vector<std::thread> readers;
  std::atomic<bool> torn{false};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto s = a.current();
        if (s && s->token != "token-" + s->url.substr(s->url.size() - 1)) torn = true;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // One digit only, as the readers compare just the url's last character.
    const std::string n = std::to_string(i % 10);
    *session->write() = StudioSession{"https://g" + n, "token-" + n};
  }
  for (auto& t : readers) t.join();
  EXPECT_FALSE(torn.load());
  *session->write() = std::nullopt;
  EXPECT_EQ(a.current(), std::nullopt);
}

TEST(StudioSession, AWriterThatFailsPoisonsTheSession) {
  SharedSession session("the session");
  auto fail_writing = [&] {
    auto w = session.write();
    // The value is already changed when broken() throws, and w is destroyed while the exception
    // unwinds.
    w->emplace();
    broken("JSON serializes");
  };
  EXPECT_THROW(fail_writing(), Broken);
  EXPECT_TRUE(session.poisoned());
  for (int side = 0; side < 2; ++side) {
    try {
      if (side == 0)
        (void)session.read();
      else
        (void)session.write();
      ADD_FAILURE() << "a poisoned session was taken";
    } catch (const Broken& b) {
      EXPECT_STREQ(b.what(), "the session");
    }
  }
  // A reader that fails poisons nothing.
  SharedSession other("the session");
  EXPECT_THROW(
      {
        auto r = other.read();
        broken("JSON serializes");
      },
      Broken);
  EXPECT_FALSE(other.poisoned());
  EXPECT_EQ(*other.read(), std::nullopt);
}

}  // namespace
}  // namespace velmo_core::builtins
