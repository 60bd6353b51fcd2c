// Writing JSON text: bytes that are not UTF-8 are written, never refused.

#include "velmo_core/json/value.hpp"

#include <gtest/gtest.h>

namespace velmo_core::json {
namespace {

TEST(Dump, WritesIllFormedUtf8AsReplacementCharacters) {
  Value v = Value::object();
  v["error"] = "no such table: \xff";
  v["k\xc3"] = Value::array({"ok é", std::string("cut \xe2\x82")});
  EXPECT_EQ(dump(v), "{\"error\":\"no such table: \uFFFD\",\"k\uFFFD\":[\"ok é\",\"cut \uFFFD\"]}");
  // Well-formed text, control characters and all, is written as before.
  EXPECT_EQ(dump(Value(std::string("a\0\"b\n", 5))), "\"a\\u0000\\\"b\\n\"");
  EXPECT_EQ(dump(Value("😀")), "\"😀\"");
}

}  // namespace
}  // namespace velmo_core::json
