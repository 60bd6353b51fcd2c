// The definition's readers on their own, where they are stricter or looser
// than the schema.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmo_core/builtins/builtin.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/model/model.hpp"

namespace velmo_core::model {
namespace {

// Feeds short JSON texts to the model's readers and compares either the whole error message or
// some members of the value that came out. A text goes through `j`, which parses it, and then
// through `json::from_value` for the type under test; `failure` folds the outcome into one string
// so that a table row can hold it. Messages are compared in full, so a change of wording in a
// reader fails here. The tests share no state and can run in any order.
json::Value j(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  // A text that doesn't parse has already failed the test above; the default value just gives the
  // caller something to go on with.
  return v.ok() ? *v : json::Value();
}

// Success becomes the text "(read)", so a case that reads against expectation shows up as a plain
// mismatch and `error()` isn't asked of a good result.
template <class T>
std::string failure(std::string_view text) {
  auto r = json::from_value<T>(j(text));
  return r.ok() ? "(read)" : r.error().message;
}

// The rows fill `got` while the array is built, so the reads are over before the loop compares.
// Two forms of wording are pinned: two variants are joined with "or" (`header` or `hmac`), longer
// lists start with "one of". A struct can also come as a sequence, read by position: `[1]` for a
// Role fails because its first element must be a string, and `[]` for a Screen fails on its
// length. 1e2 is a whole number but still a floating point one, so `maxSize` refuses it.
TEST(Readers, Failures) {
  struct Case {
    std::string got, message;
  } cases[] = {
      {failure<Trigger>(R"({"table": "t"})"), "missing field `type`"},
      {failure<Trigger>(R"({"type": "timer"})"),
       "unknown variant `timer`, expected one of `button`, `record`, `schedule`, `webhook`"},
      {failure<Trigger>(R"({"type": "record", "table": "t"})"), "missing field `events`"},
      {failure<Trigger>(R"({"type": "webhook"})"), "missing field `auth`"},
      {failure<WebhookAuth>(R"({"type": "basic", "header": "h", "secret": "S"})"),
       "unknown variant `basic`, expected `header` or `hmac`"},
      {failure<WebhookAuth>(R"({"type": "header", "secret": "S"})"), "missing field `header`"},
      {failure<Role>(R"({"admin": true})"), "missing field `tables`"},
      {failure<Role>(R"({"admin": null, "tables": {}})"), "invalid type: null, expected a boolean"},
      {failure<Role>("[1]"), "invalid type: integer `1`, expected a string"},
      {failure<Role>("5"), "invalid type: integer `5`, expected struct Role"},
      {failure<TableRule>(R"({"ops": ["read", "write"]})"),
       "unknown variant `write`, expected one of `read`, `create`, `update`, `delete`"},
      {failure<Access>("true"), "invalid type: boolean `true`, expected struct Access"},
      {failure<Script>(R"({"steps": 1, "trigger": {"type": "button"}})"),
       "invalid type: integer `1`, expected a sequence"},
      {failure<Script>(R"({})"), "missing field `trigger`"},
      {failure<Screen>(R"({"body": []})"), "missing field `title`"},
      {failure<Screen>(R"({"title": "t", "body": [], "record": {}})"), "missing field `table`"},
      {failure<Screen>(R"({"title": "t", "body": [], "params": []})"),
       "invalid type: sequence, expected a map"},
      {failure<Screen>("[]"), "invalid length 0, expected struct Screen with 4 elements"},
      {failure<Field>(R"({"label": "L"})"), "missing field `type`"},
      {failure<Field>(R"({"type": "money", "label": "L"})"),
       "unknown variant `money`, expected one of `text`, `number`, `date`, `datetime`, `choice`, "
       "`checkbox`, "
       "`relation`, `file`, `signature`"},
      {failure<Field>(R"({"type": "text"})"), "missing field `label`"},
      {failure<Field>(R"({"type": "file", "label": "L", "maxSize": 1e2})"),
       "invalid type: floating point `100.0`, expected u64"},
      {failure<Field>(R"({"type": "choice", "label": "L"})"), "missing field `options`"},
      {failure<Field>(R"({"type": "text", "label": "L", "format": "rich"})"),
       "unknown variant `rich`, expected one of `plain`, `multiline`, `email`, `url`, `phone`"},
      {failure<App>("null"), "invalid type: null, expected struct App"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.message);
}

// In the first text `events` stands before `type`, so the reader meets a member before it knows
// which kind of trigger it belongs to, and must still keep it: the list has to arrive with
// `after_delete` in it.
TEST(Readers, LooserThanTheSchema) {
  // `type` may stand anywhere; members a kind does not hold are skipped.
  auto t = json::from_value<Trigger>(
      j(R"({"events": ["afterDelete"], "colour": 1, "type": "record", "table": "t"})"));
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->as<Trigger::Record>()->events, std::vector<RecordEvent>{RecordEvent::after_delete});
  // A button ignores what stands beside its type.
  auto b = json::from_value<Trigger>(j(R"({"type": "button", "table": "x"})"));
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b->as<Trigger::Button>(), nullptr);
  // Nulls read as absent for optional texts.
  auto r = json::from_value<Role>(
      j(R"({"label": null, "description": "not kept", "tables": {"*": {"ops": []}}})"));
  ASSERT_TRUE(r.ok());
  // Null means unset for this optional member, while `admin` refuses null in the table above.
  EXPECT_FALSE(r->label);
  EXPECT_TRUE(r->tables.find("*")->ops.empty());
  auto s = json::from_value<Script>(
      j(R"({"steps": null, "timeout": null, "runAs": null, "trigger": {"type": "button"}})"));
  ASSERT_TRUE(s.ok());
  // A null `steps` reads as no steps given, whereas the number 1 in its place is an error.
  EXPECT_FALSE(s->steps);
  EXPECT_FALSE(s->timeout);
  auto f = json::from_value<Field>(
      j(R"({"description": "d", "type": "signature", "label": "S", "default": 1})"));
  ASSERT_TRUE(f.ok()) << f.error().message;
  EXPECT_EQ(f->type.kind(), FieldType::Kind::signature);
}

// `names` collects the keys of an object in the order of the text: "b" comes out before "a", so
// nothing sorts them. The values beside the keys don't matter to it, but the outer value must be
// an object, and a sequence is refused.
TEST(Readers, Names) {
  auto r = json::read_value<std::vector<std::string>>(
      j(R"({"b": {"type": "text"}, "a": {"type": "date"}})"),
      [](json::Reader& r, std::vector<std::string>& out) { out = names(r); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{"b", "a"}));
  auto bad = json::read_value<std::vector<std::string>>(
      j("[1]"), [](json::Reader& r, std::vector<std::string>& out) { out = names(r); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid type: sequence, expected a map");
}

TEST(Readers, BuiltInServices) {
  using builtins::BuiltIn;
  auto list = json::from_value<std::vector<BuiltIn>>(j(R"(["whatsapp", "web", "llm", "mail"])"));
  ASSERT_TRUE(list.ok());
  // The order of the list is kept as written, not brought into the order the error messages list
  // the variants in.
  EXPECT_EQ(*list,
            (std::vector<BuiltIn>{BuiltIn::whatsapp, BuiltIn::web, BuiltIn::llm, BuiltIn::mail}));
  // Nothing removed: the schema, not the reader, refuses a repeat.
  EXPECT_EQ(json::from_value<std::vector<BuiltIn>>(j(R"(["mail", "mail"])"))->size(), 2u);
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"(["Web"])", "unknown variant `Web`, expected one of `web`, `llm`, `mail`, `whatsapp`"},
      {R"(["sms"])", "unknown variant `sms`, expected one of `web`, `llm`, `mail`, `whatsapp`"},
      {R"([{"web": null}])", "invalid type: map, expected a string"},
      {R"("web")", "invalid type: string \"web\", expected a sequence"},
      {R"({})", "invalid type: map, expected a sequence"},
  };
  // Names match by exact case, so `Web` is unknown. A variant is taken from a string, not from an
  // object with the name as its key, and a lone string isn't taken for a list of one.
  for (const auto& c : cases) {
    auto r = json::from_value<std::vector<BuiltIn>>(j(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(builtins::name(BuiltIn::whatsapp), "whatsapp");
}

}  // namespace
}  // namespace velmo_core::model
