// JSON request bodies read onto the button and component-failure types: the
// content type, the body limit, and syntax failures told from data ones.

#include "api/http/json.hpp"

#include <gtest/gtest.h>

#include "api/custom/failure.hpp"
#include "api/scripts/bodies.hpp"

namespace api::http {
namespace {

namespace vc = velmo_core;

// A body source without a connection, with three outcomes: too large, if so flagged, whatever the
// body; cut off, if there is no body; otherwise the whole body. It ignores the limit passed to
// `read`, so the flag alone stands for a body over it.
class Fixed final : public BodySource {
 public:
  explicit Fixed(std::optional<std::string> body, bool too_large = false)
      : body_(std::move(body)), too_large_(too_large) {}
  Task<vc::Result<std::string, BodyError>> read(std::size_t) override {
    if (too_large_) co_return vc::err(BodyError{true, {}});
    if (!body_) co_return vc::err(BodyError{false, "the connection closed"});
    co_return *body_;
  }

 private:
  std::optional<std::string> body_;
  bool too_large_;
};

// Runs the `json<T>` reader to its end on a runtime made for this call. Two results are nested:
// the outer one says whether the task itself ran, and is expected to; the inner one, returned, is
// the value or the rejection the test is about.
template <class T>
vc::Result<T, Rejection> read(std::optional<std::string> body,
                              std::string content_type = "application/json",
                              bool too_large = false) {
  vc::runtime::Runtime runtime(vc::runtime::Runtime::Options{1});
  Request request;
  request.method = "POST";
  request.target = "/api/scripts/x";
  // An empty type means no header at all, not a header with an empty value.
  if (!content_type.empty()) request.headers.add("Content-Type", content_type);
  request.source = std::make_shared<Fixed>(std::move(body), too_large);
  auto done = vc::runtime::block_on(runtime, json<T>(request));
  EXPECT_TRUE(done) << done.error().text;
  return std::move(*done);
}

TEST(JsonBodyTest, ContentTypes) {
  struct Case {
    std::string type;
    bool json;
  };
  // A "+json" suffix counts only under application/ and with something before the plus, so
  // "application/+json" is refused. Parameters, case and outer spaces are ignored.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {" application/json ;x=1", true},
      {"application/problem+json", true},
      {"application/vnd.api+json; charset=utf-8", true},
      {"application/+json", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Headers headers;
    if (!c.type.empty()) headers.add("content-type", c.type);
    EXPECT_EQ(json_content_type(headers), c.json) << c.type;
  }
  // "{}" is a body this type accepts, as `ButtonBodies` shows, so only the content type can be the
  // reason for the refusal.
  auto refused = read<scripts::ButtonRequest>("{}", "text/plain");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 415u);
  EXPECT_EQ(refused.error().body_text(), "Expected request with `Content-Type: application/json`");
  EXPECT_FALSE(read<scripts::ButtonRequest>("{}", ""));
}

TEST(JsonBodyTest, ButtonBodies) {
  auto a = read<scripts::ButtonRequest>(R"({"input": {"a": 1}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->input.dump(), R"({"a":1})");
  EXPECT_FALSE(a->record);

  // Both fields may be left out: the input is then null and the record absent.
  auto empty = read<scripts::ButtonRequest>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->input.is_null());
  EXPECT_FALSE(empty->record);

  auto numbered = read<scripts::ButtonRequest>(R"({"record": {"table": "deals", "id": 42}})");
  ASSERT_TRUE(numbered);
  ASSERT_TRUE(numbered->record);
  EXPECT_EQ(numbered->record->table, "deals");
  EXPECT_EQ(numbered->record->id, 42);

  // An array is read by position, input first and record second: 5 becomes the input and null
  // means no record. Both places must be there, so "[1]" is refused below.
  auto array = read<scripts::ButtonRequest>(R"([5, null])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->input, 5);
  EXPECT_FALSE(array->record);

  struct Case {
    std::string body;
    // Kind and status go together: 400 for text that isn't JSON, 422 for sound JSON that doesn't
    // fit the type.
    Rejection::Kind kind;
    unsigned status;
    std::string text;  // a part the text must hold
  };
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  // Field names are matched by case, and unknown or repeated ones are refused rather than skipped.
  // A second value after a complete one is a syntax failure, as are an empty body and a raw byte
  // that isn't UTF-8. Failures within the record name their path, such as `record.table`.
  const Case cases[] = {
      {R"({"record": {"table": "deals"}})", Rejection::Kind::data, 422,
       data + "record: missing field `id`"},
      {R"({"input": 1, "extra": 2})", Rejection::Kind::data, 422, "unknown field `extra`"},
      {R"({"input": 1, "input": 2})", Rejection::Kind::data, 422, "duplicate field `input`"},
      {R"({"Input": 1})", Rejection::Kind::data, 422, "unknown field `Input`"},
      {"null", Rejection::Kind::data, 422, data},
      {"[1]", Rejection::Kind::data, 422, "struct ButtonRequest with 2 elements"},
      {R"({"record": {"table": 7, "id": 1}})", Rejection::Kind::data, 422, data + "record.table: "},
      {R"({"input": 1} {"input": 2})", Rejection::Kind::syntax, 400, "trailing characters"},
      {"", Rejection::Kind::syntax, 400, "EOF"},
      {"  \n", Rejection::Kind::syntax, 400, "EOF"},
      {R"({"input": {"a": )", Rejection::Kind::syntax, 400, "EOF"},
      {R"({"input": tru})", Rejection::Kind::syntax, 400, parse},
      {"{\"input\": \"\xff\"}", Rejection::Kind::syntax, 400, parse},
  };
  for (const auto& c : cases) {
    auto r = read<scripts::ButtonRequest>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body << ": " << r.error().text;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_NE(r.error().text.find(c.text), std::string::npos) << c.body << ": " << r.error().text;
    // Each of these failures, of either kind, says where in the body it was found.
    EXPECT_NE(r.error().text.find(" at line "), std::string::npos) << r.error().text;
  }
  // A syntax failure after a data failure reports the data one first, as a
  // streaming reader would; the data failure at the top has no path.
  auto top = read<scripts::ButtonRequest>("7");
  ASSERT_FALSE(top);
  // `rfind` from position 0 matches only at the start, so the type error must follow the prefix
  // directly, with no field path between them.
  EXPECT_EQ(top.error().text.rfind(data + "invalid type: integer `7`", 0), 0u) << top.error().text;
}

TEST(JsonBodyTest, ComponentFailureAndBuffering) {
  auto ok = read<custom::Failure>(R"({"block": "chart", "message": "boom"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->block, "chart");
  EXPECT_EQ(ok->message, "boom");
  auto wrong = read<custom::Failure>(R"({"block": "chart", "message": 5})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, Rejection::Kind::data);
  EXPECT_NE(wrong.error().text.find("message: invalid type"), std::string::npos)
      << wrong.error().text;
  // Null doesn't pass for a string: it is refused as a data failure, not read as empty text.
  auto null_string = read<custom::Failure>(R"({"block": null, "message": "m"})");
  ASSERT_FALSE(null_string);
  EXPECT_EQ(null_string.error().kind, Rejection::Kind::data);

  // The source fails before handing over any bytes, so "{}" is never parsed. The answer is 413
  // with a fixed text.
  auto large = read<custom::Failure>("{}", "application/json", true);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().status, 413u);
  EXPECT_EQ(large.error().text, "Failed to buffer the request body: length limit exceeded");
  // No body stands for a connection closed midway: a 400 here, whose text ends with the source's
  // own reason.
  auto cut = read<custom::Failure>(std::nullopt);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().status, 400u);
  EXPECT_EQ(cut.error().text, "Failed to buffer the request body: the connection closed");
}

}  // namespace
}  // namespace api::http
