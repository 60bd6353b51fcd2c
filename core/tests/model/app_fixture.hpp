/*
 * Holds one complete app definition as JSON text and turns it into a JSON value that tests can
 * alter. `base` passes the constant through `j`, so a call parses the text afresh and returns an
 * independent value; a test may edit its copy without touching another's. `j` also serves for
 * fragments, such as the replacement values that a test puts into the copy. The tests reach into
 * the definition by JSON pointer, so its member names and the order of its arrays are part of what
 * they rely on.
 */
#pragma once
// A small app that passes the app schema and uses every section, for the
// model's tests to change one thing at a time.

#include <gtest/gtest.h>

#include <string_view>

#include "velmo_core/json/reader.hpp"

namespace velmo_core::model::testing {

// Pointers such as `/screens/home/body/3` or `/scripts/remind/steps/0` count positions in these
// arrays, so adding a block in front of another moves what existing cases change. New blocks and
// steps are best put last, and a renamed table, script or screen has to be followed in the cases
// that name it. The raw literal ends at the first closing parenthesis followed by a double quote,
// so the JSON text itself can't contain that pair.
inline constexpr std::string_view gifts_app = R"({
  "$schema": "https://schemas.velmo.app/app/1.json",
  "format": 1,
  "app": {
    "name": "Gifts",
    "defaultScreen": "home",
    "navigation": [{"screen": "home", "label": "Home", "icon": "gift"}, {"screen": "person", "visible": "user.id != ''"}]
  },
  "data": {"tables": {
    "people": {
      "label": "Person", "labelPlural": "People", "description": "Someone we give gifts to", "icon": "users",
      "display": "name",
      "fields": {
        "name": {"type": "text", "label": "Name", "required": true, "description": "Full name", "maxLength": 200},
        "birthday": {"type": "date", "label": "Birthday", "default": "today"},
        "budget": {"type": "number", "label": "Budget", "min": 0, "max": 1000.5,
                   "format": {"style": "currency", "currency": "EUR"}},
        "photo": {"type": "file", "label": "Photo", "accept": "image", "maxSize": 5}
      }
    },
    "gifts": {
      "label": "Gift",
      "fields": {
        "title": {"type": "text", "label": "Title", "format": "multiline"},
        "person": {"type": "relation", "label": "For", "table": "people"},
        "status": {"type": "choice", "label": "Status", "default": "idea",
                   "options": [{"value": "idea", "color": "blue"}, {"value": "bought", "label": "Bought"}]},
        "done": {"type": "checkbox", "label": "Done", "sensitive": true},
        "when": {"type": "datetime", "label": "When", "default": "now"},
        "signed": {"type": "signature", "label": "Signed"}
      }
    }
  }},
  "roles": {
    "member": {"label": "Member", "description": "Everyone in the family",
               "tables": {"*": {"ops": ["read"]},
                          "gifts": {"ops": ["read", "create"], "filter": "record.person == user.id",
                                    "fields": {"hidden": ["done"], "readOnly": ["when"]}}}},
    "robot": {"scriptsOnly": true, "tables": {"gifts": {"ops": ["update"]}}}
  },
  "access": {"signedIn": "member", "public": null},
  "scripts": {
    "remind": {
      "description": "Mails a reminder every Monday",
      "trigger": {"type": "schedule", "cron": "0 8 * * 1", "timezone": "Europe/Paris"},
      "runAs": "robot", "services": ["mail", "web"],
      "steps": [
        {"id": "open", "list": {"table": "gifts", "where": [{"field": "done", "op": "eq", "value": false}], "limit": 10}},
        {"forEach": {"in": "=open.records", "as": "g", "do": [{"mail": {"to": "=g.person", "subject": "Reminder"}}]}}
      ]
    },
    "hook": {"trigger": {"type": "webhook", "auth": {"type": "hmac", "header": "X-Signature", "secret": "HOOK_KEY"}},
             "runAs": "robot", "steps": [{"return": {"ok": true}}]},
    "mark": {"trigger": {"type": "button"}, "timeout": 10,
             "steps": [{"update": {"table": "gifts", "id": "=input.id", "values": {"done": true}}}]},
    "check": {"trigger": {"type": "record", "table": "gifts", "events": ["beforeCreate", "afterUpdate"]},
              "steps": [{"if": {"condition": "=record.title == ''", "then": [{"log": {"message": "A gift needs a title"}}]}}]}
  },
  "screens": {
    "home": {"title": "Gifts", "icon": "gift", "body": [
      {"type": "section", "id": "top", "layout": {"span": {"md": 6}},
       "children": [{"type": "text", "id": "hello", "content": "Hello {{ user.name }}"}]},
      {"type": "list", "id": "people", "source": {"table": "people", "sort": [{"field": "name"}], "limit": 20},
       "primary": {"field": "name"}, "secondary": [{"value": "record.budget * 2", "label": "Twice"}],
       "onSelect": {"type": "navigate", "screen": "person", "record": "record.id"}},
      {"type": "button", "id": "add", "label": "Add",
       "action": {"type": "create", "table": "people", "values": {"name": "'New'"}, "then": {"type": "back"}}},
      {"type": "users", "id": "users"}
    ]},
    "person": {"title": "{{ screen.record.name }}", "record": {"table": "people"},
               "params": {"tab": {"type": "text"}, "from": {"type": "date"}}, "body": [
      {"type": "record", "id": "card"},
      {"type": "relatedList", "id": "theirGifts", "table": "gifts", "via": "person"},
      {"type": "form", "id": "edit", "mode": "edit", "fields": [{"field": "name"}]},
      {"type": "custom", "id": "widget", "html": "<p>hi</p>", "height": "auto", "allowedHosts": ["cdn.example.com"]}
    ]}
  },
  "theme": {"colors": {"primary": "#336699"}, "mode": "auto"}
})";

// The JSON of `text`, which a test gives well-formed.
inline json::Value j(std::string_view text) {
  // The parse result carries either a value or a failure, so it has to be asked with `ok()` before
  // it is dereferenced.
  auto v = json::parse(text);
  // An `EXPECT_` macro is needed here: the `ASSERT_` ones return without a value, which doesn't
  // compile in a function that returns one. The failing text is printed, since the caller's line
  // isn't.
  EXPECT_TRUE(v.ok()) << text;
  // After a parse failure the test is already marked as failed, and it goes on with a
  // default-constructed value instead of reading an absent one.
  return v.ok() ? *v : json::Value();
}

// The small app, as a value to change.
inline json::Value base() {
  // Parsing on each call costs a little time, but it leaves no shared document that one test could
  // change under another.
  return j(gifts_app);
}

}  // namespace velmo_core::model::testing
