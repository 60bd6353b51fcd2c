/*
 * Checks the SHA-256 helpers and the cache of builtin answers that relies on them. An answer is
 * kept under a digest of the builtin's name and the exact request text, and copies of a cache see
 * each other's entries.
 */
#include "velmo_core/builtins/answers.hpp"

#include <gtest/gtest.h>

#include "velmo_core/digest.hpp"

namespace velmo_core::builtins {
namespace {

TEST(Digest, IsSha256) {
  EXPECT_EQ(digest::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding the text in pieces, an empty one among them, gives the digest of the whole.
  EXPECT_EQ(digest::hex(digest::Sha256().add("a").add("").add("bc").finish()),
            digest::sha256_hex("abc"));
}

TEST(Answers, RemembersByNameAndExactText) {
  Answers answers;
  EXPECT_EQ(answers.get("llm.ask", R"({"prompt":"hi"})"), std::nullopt);
  answers.keep("llm.ask", R"({"prompt":"hi"})", json::Value{{"text", "hello"}});
  EXPECT_EQ(answers.get("llm.ask", R"({"prompt":"hi"})"), (json::Value{{"text", "hello"}}));
  // Another builtin, another text, or the same words split differently.
  EXPECT_EQ(answers.get("web.scrape", R"({"prompt":"hi"})"), std::nullopt);
  EXPECT_EQ(answers.get("llm.ask", R"({"prompt": "hi"})"), std::nullopt);
  // A later keep replaces; copies of the cache share it.
  Answers same = answers;
  // Written through the copy and read back through the first cache, where it has replaced the
  // earlier answer.
  same.keep("llm.ask", R"({"prompt":"hi"})", 2);
  EXPECT_EQ(answers.get("llm.ask", R"({"prompt":"hi"})"), json::Value(2));
  EXPECT_EQ(Answers().get("llm.ask", R"({"prompt":"hi"})"), std::nullopt);
}

TEST(Answers, KeysALargeTextByItsDigest) {
  const std::string body(24u << 20, 'x');
  // The key is the digest of the name, a space and the text, so its size doesn't grow with the 24
  // MiB body.
  EXPECT_EQ(Answers::key("llm.ask", body), digest::sha256("llm.ask " + body));
  Answers answers;
  answers.keep("llm.ask", body, "big");
  std::string other = body;
  // Changes only the last byte, which shows that the digest covers the text to its end.
  other.back() = 'y';
  EXPECT_EQ(answers.get("llm.ask", body), json::Value("big"));
  EXPECT_EQ(answers.get("llm.ask", other), std::nullopt);
}

}  // namespace
}  // namespace velmo_core::builtins
