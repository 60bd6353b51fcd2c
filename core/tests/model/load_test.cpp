// Loading a definition: the format step, the schema's problems, the
// sections' readers and the model they build.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "velmo_core/builtins/builtin.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::model {
namespace {

using loader::parse;
using loader::validate;

using testing::base;
using testing::j;

std::vector<std::string> texts(const Result<Model, std::vector<Problem>>& r) {
  std::vector<std::string> out;
  if (r.ok()) return out;
  for (const auto& p : r.error()) out.push_back(p.text());
  return out;
}

Model loaded(json::Value doc) {
  auto m = validate(std::move(doc));
  if (!m.ok()) ADD_FAILURE() << m.error().front().text();
  return std::move(m).value();
}

const std::string must_say = "/format: the model must say its format: `\"format\": 1`";

TEST(Load, FormatAndJson) {
  struct Case {
    std::string text;
    std::vector<std::string> problems;
  } cases[] = {
      {"", {"not valid JSON, line 1: EOF while parsing a value"}},
      {"{\"format\": 1,", {"not valid JSON, line 1: EOF while parsing an object"}},
      {"[]", {must_say}},
      {"{}", {must_say}},
      {"{\"format\": 1.0}", {must_say}},
      {"{\"format\": \"1\"}", {must_say}},
      {"{\"format\": -1}", {must_say}},
      {"{\"format\": 2}",
       {"/format: format 2 is from a newer Velmo, which this one can't read (it reads 1 to 1): "
        "update Velmo "
        "Studio to open the app"}},
      {"{\"format\": 0}",
       {"/format: format 0 is from a newer Velmo, which this one can't read (it reads 1 to 1): "
        "update Velmo "
        "Studio to open the app"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(parse(c.text)), c.problems) << c.text;
  // The line is the JSON reader's, counted from 1.
  auto late = parse("{\n\"format\": 1,\n]");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().front().message.rfind("not valid JSON, line 3: ", 0), 0u)
      << late.error().front().message;
}

TEST(Load, UpgradeKeepsTheDocument) {
  auto up = upgrade(j(R"({"z": 1, "format": 1, "a": [2]})"));
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(json::dump(*up), R"({"z":1,"format":1,"a":[2]})");
  EXPECT_FALSE(upgrade(j(R"({"format": true})")).ok());
}

TEST(Load, SchemaProblems) {
  // The root's own problem has no path and reads as its message alone.
  json::Value no_app = base();
  no_app.erase("app");
  EXPECT_EQ(texts(validate(no_app)), std::vector<std::string>{"missing member `app`"});

  json::Value bad = base();
  bad["app"]["name"] = 5;
  bad["data"]["tables"]["gifts"]["fields"]["done"]["colour"] = "red";
  EXPECT_EQ(texts(validate(bad)),
            (std::vector<std::string>{
                "/app/name: must be a string, not an integer",
                "/data/tables/gifts/fields/done/colour: unknown member `colour`, expected one of "
                "`type`, `label`, `description`, `required`, `sensitive`, `default`"}));

  // More than 50 errors give the first 50, in the document's order.
  json::Value many = base();
  for (int i = 0; i < 80; ++i) many["theme"]["x" + std::to_string(100 + i)] = 1;
  auto r = validate(many);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().size(), max_problems);
  EXPECT_EQ(r.error().front().path, "/theme/x100");
  EXPECT_EQ(r.error().back().path, "/theme/x149");
}

// A message of 300 characters is kept whole; longer ones are cut to 300 and
// an ellipsis.
TEST(Load, LongMessagesAreCut) {
  auto message_for = [](std::size_t name_length) {
    json::Value doc = base();
    doc[std::string(name_length, 'q')] = 1;
    auto r = validate(doc);
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string() : r.error().front().message;
  };
  const std::size_t fixed = text::code_points(message_for(1)) - 1;
  ASSERT_LT(fixed, 300u);
  const std::string exact = message_for(300 - fixed);
  EXPECT_EQ(text::code_points(exact), 300u);
  EXPECT_EQ(exact.find("\u2026"), std::string::npos);
  const std::string cut = message_for(301 - fixed);
  EXPECT_EQ(text::code_points(cut), 301u);
  EXPECT_TRUE(cut.ends_with("\u2026")) << cut;
}

TEST(Load, SectionReaderFailures) {
  // The schema counts 5.0 as an integer; the reader does not.
  json::Value doc = base();
  doc["data"]["tables"]["gifts"]["fields"]["title"]["maxLength"] = 5.0;
  EXPECT_EQ(texts(validate(doc)),
            std::vector<std::string>{"/data: invalid type: floating point `5.0`, expected u64"});
  doc["data"]["tables"]["gifts"]["fields"]["title"]["maxLength"] = 5;
  Model m = loaded(doc);
  EXPECT_EQ(
      m.data.tables.find("gifts")->fields.find("title")->type.as<FieldType::Text>()->max_length,
      5u);
}

TEST(Load, TheModelHoldsTheSections) {
  Model m = loaded(base());
  EXPECT_EQ(m.app.name, "Gifts");
  EXPECT_EQ(m.app.default_screen, "home");
  ASSERT_EQ(m.app.navigation.size(), 2u);
  EXPECT_EQ(m.app.navigation[0].label, "Home");
  EXPECT_EQ(m.app.navigation[1].visible, "user.id != ''");
  EXPECT_FALSE(m.app.locale);

  // Tables, fields and options in document order.
  std::vector<std::string> tables, fields;
  for (const auto& [name, t] : m.data.tables) tables.push_back(name);
  for (const auto& [name, f] : m.data.tables.find("gifts")->fields) fields.push_back(name);
  EXPECT_EQ(tables, (std::vector<std::string>{"people", "gifts"}));
  EXPECT_EQ(fields,
            (std::vector<std::string>{"title", "person", "status", "done", "when", "signed"}));

  const Table& people = *m.data.tables.find("people");
  EXPECT_EQ(people.label_plural, "People");
  EXPECT_EQ(people.display, "name");
  const Field& name = *people.fields.find("name");
  EXPECT_TRUE(name.required);
  EXPECT_EQ(name.type.kind(), FieldType::Kind::text);
  const auto* budget = people.fields.find("budget")->type.as<FieldType::Number>();
  ASSERT_NE(budget, nullptr);
  EXPECT_EQ(budget->min, 0.0);  // an integer in JSON, a double here
  EXPECT_EQ(budget->max, 1000.5);
  EXPECT_FALSE(budget->integer);
  EXPECT_EQ(people.fields.find("birthday")->type.as<FieldType::Date>()->default_value, "today");
  EXPECT_EQ(people.fields.find("photo")->type.as<FieldType::File>()->max_size, 5u);

  const Table& gifts = *m.data.tables.find("gifts");
  EXPECT_EQ(gifts.fields.find("title")->type.as<FieldType::Text>()->format, TextFormat::multiline);
  const auto* person = gifts.fields.find("person")->type.as<FieldType::Relation>();
  ASSERT_NE(person, nullptr);
  EXPECT_EQ(person->table, "people");
  EXPECT_EQ(person->on_delete, OnDelete::restrict);
  const auto* status = gifts.fields.find("status")->type.as<FieldType::Choice>();
  ASSERT_NE(status, nullptr);
  ASSERT_EQ(status->options.size(), 2u);
  EXPECT_EQ(status->options[0].value, "idea");
  EXPECT_FALSE(status->options[0].label);
  EXPECT_EQ(status->options[1].label, "Bought");
  EXPECT_EQ(status->default_value, json::Value("idea"));
  EXPECT_TRUE(gifts.fields.find("done")->sensitive);
  EXPECT_EQ(gifts.fields.find("when")->type.as<FieldType::Datetime>()->default_value, "now");
  EXPECT_EQ(gifts.fields.find("signed")->type.kind(), FieldType::Kind::signature);
  EXPECT_EQ(gifts.fields.find("signed")->type.name(), "signature");

  // What the types don't hold stays in the document.
  EXPECT_EQ(m.document["app"]["navigation"][0]["icon"], "gift");
  EXPECT_EQ(m.document["data"]["tables"]["people"]["description"], "Someone we give gifts to");
  EXPECT_EQ(m.document["data"]["tables"]["people"]["fields"]["budget"]["format"]["currency"],
            "EUR");
  EXPECT_EQ(m.document["data"]["tables"]["people"]["fields"]["photo"]["accept"], "image");
  EXPECT_EQ(m.document["theme"]["mode"], "auto");

  // Roles and access.
  const Role& member = *m.roles.find("member");
  EXPECT_EQ(member.label, "Member");
  EXPECT_FALSE(member.admin);
  const TableRule& all = *member.tables.find("*");
  EXPECT_EQ(all.ops, std::vector<Op>{Op::read});
  EXPECT_TRUE(all.fields.hidden.empty());
  const TableRule& rule = *member.tables.find("gifts");
  EXPECT_EQ(rule.ops, (std::vector<Op>{Op::read, Op::create}));
  EXPECT_EQ(rule.filter, "record.person == user.id");
  EXPECT_EQ(rule.fields.hidden, std::vector<std::string>{"done"});
  EXPECT_EQ(rule.fields.read_only, std::vector<std::string>{"when"});
  EXPECT_TRUE(m.roles.find("robot")->scripts_only);
  EXPECT_EQ(m.access.signed_in, "member");
  EXPECT_FALSE(m.access.public_);

  // Scripts and their triggers.
  const Script& remind = *m.scripts.find("remind");
  const auto* schedule = remind.trigger.as<Trigger::Schedule>();
  ASSERT_NE(schedule, nullptr);
  EXPECT_EQ(schedule->cron, "0 8 * * 1");
  EXPECT_EQ(schedule->timezone, "Europe/Paris");
  EXPECT_EQ(remind.run_as, "robot");
  EXPECT_EQ(remind.services,
            (std::vector<builtins::BuiltIn>{builtins::BuiltIn::mail, builtins::BuiltIn::web}));
  ASSERT_TRUE(remind.steps);
  EXPECT_EQ(remind.steps->size(), 2u);
  EXPECT_EQ((*remind.steps)[0]["id"], "open");
  EXPECT_EQ(remind.description, "Mails a reminder every Monday");
  const auto* hook = m.scripts.find("hook")->trigger.as<Trigger::Webhook>();
  ASSERT_NE(hook, nullptr);
  EXPECT_FALSE(hook->name);
  const auto* hmac = std::get_if<WebhookAuth::Hmac>(&hook->auth.value);
  ASSERT_NE(hmac, nullptr);
  EXPECT_EQ(hmac->header, "X-Signature");
  EXPECT_EQ(hmac->secret, "HOOK_KEY");
  EXPECT_EQ(m.scripts.find("mark")->timeout, 10u);
  EXPECT_NE(m.scripts.find("mark")->trigger.as<Trigger::Button>(), nullptr);
  const auto* record = m.scripts.find("check")->trigger.as<Trigger::Record>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->events,
            (std::vector<RecordEvent>{RecordEvent::before_create, RecordEvent::after_update}));
  EXPECT_EQ(to_json(record->events[0]), json::Value("beforeCreate"));

  // Screens: title, record, parameter names in order, raw blocks.
  const Screen& home = *m.screens.find("home");
  EXPECT_EQ(home.title, "Gifts");
  EXPECT_FALSE(home.record);
  EXPECT_TRUE(home.params.empty());
  EXPECT_EQ(home.body.size(), 4u);
  EXPECT_EQ(home.body[1]["id"], "people");
  const Screen& person_screen = *m.screens.find("person");
  ASSERT_TRUE(person_screen.record);
  EXPECT_EQ(person_screen.record->table, "people");
  EXPECT_EQ(person_screen.params, (std::vector<std::string>{"tab", "from"}));

  // The CEL checker's view of the tables.
  EXPECT_EQ(m.data.field("gifts", "person"),
            std::optional<std::optional<std::string>>(std::string("people")));
  EXPECT_EQ(m.data.field("gifts", "title"),
            std::optional<std::optional<std::string>>(std::in_place));
  EXPECT_EQ(m.data.field("gifts", "id"), std::optional<std::optional<std::string>>(std::in_place));
  EXPECT_FALSE(m.data.field("gifts", "colour"));
  EXPECT_FALSE(m.data.field("presents", "id"));

  // A deep copy is its own.
  Model copy = m;
  copy.data.tables = {};
  EXPECT_EQ(m.data.tables.size(), 2u);
}

TEST(Load, AbsentSectionsAndDefaults) {
  json::Value doc = base();
  doc.erase("roles");
  doc.erase("access");
  doc.erase("scripts");
  doc.erase("theme");
  doc["app"].erase("navigation");
  doc["data"]["tables"]["gifts"]["fields"]["person"]["onDelete"] = "cascade";
  doc["data"]["tables"]["people"]["fields"]["budget"] = j(
      R"({"type": "number", "label": "B", "min": -1.5, "max": 10, "default": 2, "integer": true})");
  Model m = loaded(doc);
  EXPECT_TRUE(m.roles.empty());
  EXPECT_TRUE(m.scripts.empty());
  EXPECT_FALSE(m.access.signed_in);
  EXPECT_FALSE(m.access.public_);
  EXPECT_TRUE(m.app.navigation.empty());
  EXPECT_EQ(
      m.data.tables.find("gifts")->fields.find("person")->type.as<FieldType::Relation>()->on_delete,
      OnDelete::cascade);
  const auto* budget =
      m.data.tables.find("people")->fields.find("budget")->type.as<FieldType::Number>();
  EXPECT_EQ(budget->min, -1.5);
  EXPECT_EQ(budget->max, 10.0);
  EXPECT_EQ(budget->default_value, 2.0);
  EXPECT_TRUE(budget->integer);

  // A script with only its trigger has no steps, file, services or time-out.
  // (Read alone: a model refuses a script without a flow.)
  const Script mark = *json::from_value<Script>(j(R"({"trigger": {"type": "button"}})"));
  EXPECT_FALSE(mark.steps);
  EXPECT_FALSE(mark.file);
  EXPECT_FALSE(mark.timeout);
  EXPECT_TRUE(mark.services.empty());
}

TEST(Load, ProblemForms) {
  Problem p("/a~1b", "is wrong");
  EXPECT_EQ(p.text(), "/a~1b: is wrong");
  EXPECT_EQ(json::dump(p.to_json()), R"({"path":"/a~1b","message":"is wrong"})");
  EXPECT_EQ(Problem("", "no place").text(), "no place");
  EXPECT_EQ(json::dump(to_json(std::vector<Problem>{p, Problem("", "x")})),
            R"([{"path":"/a~1b","message":"is wrong"},{"path":"","message":"x"}])");
}

// The one validator is built once, whichever threads reach it first.
TEST(Load, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  const std::string text(testing::gifts_app);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (!parse(text).ok()) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velmo_core::model
