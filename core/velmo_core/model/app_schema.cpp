// The app schema: the JSON Schema (draft 2020-12) of `app.json`, format 1.
// It is both what every definition is validated against and what agents are
// handed as the app's schema, so its descriptions are written for an app's
// author. The app name's `maxLength` is `app_name_max` (app.hpp); the
// validator cell checks that they agree.

#include "velmo_core/model/model.hpp"

namespace velmo_core::model {

// Gives the schema as JSON text, not as a parsed value: a missing comma or a `$ref` to an absent
// definition still compiles, and shows only when the text is parsed or used. In draft 2020-12 the
// keywords beside a `$ref` apply together with it, which lets a use add its own description or
// narrow a shared definition. A table's `fields` does so: its names must match `name` and also not
// be `id`, so `price` passes, while `id`, which fits the pattern, is refused.
std::string_view schema_text() {
  // A kind, such as a block's, stands in three places that change together: the `type` enum, an
  // `if`/`then` pair and the definition that `then` names. That definition is closed by
  // `additionalProperties: false`, so it repeats `type`; the outer object stays open, as closing
  // it would refuse the kind's own members. Each `if` requires `type` because `properties` alone
  // holds when the member is absent, and every `then` would apply at once. In this raw literal
  // backslashes reach the JSON as written (`\\S` there is the pattern `\S`), and the text can't
  // contain a parenthesis followed by `schema` and a quote.
  static constexpr std::string_view text = R"schema({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://schemas.velmo.app/app/1.json",
  "title": "A velmo app",
  "description": "The definition of a velmo app, kept in the app's `app.json`. Together with the app's SQL migrations (the folder `migrations/`) it is the whole app: its data as the screens see it, its roles, its scripts (flows of JSON steps whose values are CEL expressions, never HTML or JavaScript except in a custom block), its screens and its theme. Every definition is checked against this schema before the app runs.",
  "type": "object",
  "additionalProperties": false,
  "required": ["format", "app", "data", "screens"],
  "properties": {
    "$schema": {
      "type": "string",
      "description": "The address of this schema, for editors."
    },
    "format": {
      "const": 1,
      "description": "The version of this format: 1. It is checked before anything else."
    },
    "app": { "$ref": "#/$defs/app" },
    "data": { "$ref": "#/$defs/data" },
    "roles": { "$ref": "#/$defs/roles" },
    "access": { "$ref": "#/$defs/access" },
    "scripts": {
      "type": "object",
      "description": "The app's scripts by name: flows that the app runs from a button, a change of records, a schedule or a webhook. At most 200.",
      "propertyNames": { "$ref": "#/$defs/name" },
      "additionalProperties": { "$ref": "#/$defs/script" },
      "maxProperties": 200
    },
    "screens": {
      "type": "object",
      "description": "The app's screens by id, 1 to 200. A screen is made of blocks laid out in a grid of 12 columns.",
      "propertyNames": { "$ref": "#/$defs/screenId" },
      "additionalProperties": { "$ref": "#/$defs/screen" },
      "minProperties": 1,
      "maxProperties": 200
    },
    "theme": { "$ref": "#/$defs/theme" }
  },
  "$defs": {
    "name": {
      "type": "string",
      "description": "A name of a table, field, role or script: 1 to 63 characters, a lower-case letter first, then lower-case letters, digits and `_`. Names starting with `_velmo_` are reserved for the system.",
      "pattern": "^[a-z][a-z0-9_]{0,62}$"
    },
    "tableName": {
      "$ref": "#/$defs/name",
      "description": "The name of a table of `data.tables`."
    },
    "fieldName": {
      "$ref": "#/$defs/name",
      "description": "The name of a field of the table in context, or `id`, the record's identifier."
    },
    "roleName": {
      "$ref": "#/$defs/name",
      "description": "The name of a role of `roles`."
    },
    "scriptName": {
      "$ref": "#/$defs/name",
      "description": "The name of a script of `scripts`."
    },
    "screenId": {
      "type": "string",
      "description": "The id of a screen of `screens`: 1 to 64 characters, a letter first, then letters, digits, `_` and `-`.",
      "pattern": "^[A-Za-z][A-Za-z0-9_-]{0,63}$"
    },
    "blockId": {
      "type": "string",
      "description": "A block's id, unique in the whole app: 1 to 64 characters, a letter first, then letters, digits, `_` and `-`. The visual editor and the agent's tools find a block by it; the id of a removed block is never reused.",
      "pattern": "^[A-Za-z][A-Za-z0-9_-]{0,63}$"
    },
    "icon": {
      "type": "string",
      "description": "The name of an icon of the Lucide icon set, such as `gift`, `users` or `calendar`.",
      "pattern": "^[a-z0-9]+(-[a-z0-9]+)*$",
      "maxLength": 64
    },
    "label": {
      "type": "string",
      "description": "Text shown to the app's users, in the app's language: 1 to 200 characters.",
      "minLength": 1,
      "maxLength": 200
    },
    "cel": {
      "type": "string",
      "description": "An expression in CEL, 1 to 2000 characters. Which variables it may use depends on where it stands, as the member's description says.",
      "format": "cel",
      "minLength": 1,
      "maxLength": 2000
    },
    "celFilter": {
      "$ref": "#/$defs/cel",
      "description": "A boolean CEL expression over `record` (a row of the source's table: its fields by name, and `id`), `user` (`user.id`, `user.email`, `user.name`, `user.roles`), `now` (the current timestamp) and `screen` (`screen.params.<name>`, `screen.record`). Only rows for which it is true are shown. The server applies it on top of the user's permissions, never instead of them."
    },
    "color": {
      "type": "string",
      "description": "A colour, written `#rrggbb`.",
      "pattern": "^#[0-9a-fA-F]{6}$"
    },
    "namedColor": {
      "description": "A colour of the theme's palette, for a choice's option or an event.",
      "enum": ["gray", "red", "orange", "amber", "yellow", "green", "teal", "blue", "indigo", "purple", "pink"]
    },
    "secretName": {
      "type": "string",
      "description": "The name of a secret of the app: 1 to 64 characters, an upper-case letter first, then upper-case letters, digits and `_`. The app's admin sets its value in the app's settings; the value never stands in the model.",
      "pattern": "^[A-Z][A-Z0-9_]{0,63}$"
    },

    "app": {
      "type": "object",
      "description": "The app itself: its name, its icon, the screen it opens on and its navigation.",
      "additionalProperties": false,
      "required": ["name", "defaultScreen"],
      "properties": {
        "id": {
          "type": "string",
          "description": "A stable identifier of the app, set when it is created and never changed: 1 to 63 lower-case letters, digits and `-`, not starting with `-`.",
          "pattern": "^[a-z0-9][a-z0-9-]{0,62}$"
        },
        "name": {
          "type": "string",
          "description": "The app's name, shown to its users: 1 to 100 characters.",
          "minLength": 1,
          "maxLength": 100
        },
        "description": {
          "type": "string",
          "description": "What the app is for, in a sentence or two (at most 1000 characters).",
          "maxLength": 1000
        },
        "icon": { "$ref": "#/$defs/icon", "description": "The app's icon." },
        "locale": {
          "type": "string",
          "description": "The app's language and formats as a BCP 47 tag, such as `en`, `fr` or `en-GB`; `en` when absent.",
          "pattern": "^[a-z]{2,3}(-[A-Za-z0-9]{2,8})*$"
        },
        "defaultScreen": { "$ref": "#/$defs/screenId", "description": "The screen the app opens on." },
        "navigation": {
          "type": "array",
          "description": "The app's main navigation, in order, at most 20 items: a bar at the bottom on a phone, a side bar on a large screen.",
          "items": { "$ref": "#/$defs/navItem" },
          "maxItems": 20
        }
      }
    },
    "navItem": {
      "type": "object",
      "description": "A link to a screen, in the app's navigation.",
      "additionalProperties": false,
      "required": ["screen"],
      "properties": {
        "screen": { "$ref": "#/$defs/screenId", "description": "The screen it opens." },
        "label": { "$ref": "#/$defs/label", "description": "The item's text; the screen's title when absent." },
        "icon": { "$ref": "#/$defs/icon", "description": "The item's icon." },
        "visible": {
          "$ref": "#/$defs/cel",
          "description": "A CEL expression over `user` and `now`: the item shows only when it is true. Hiding an item does not protect data; roles do."
        }
      }
    },

    "data": {
      "type": "object",
      "description": "The app's data, as the screens see it.",
      "additionalProperties": false,
      "required": ["tables"],
      "properties": {
        "tables": {
          "type": "object",
          "description": "The app's tables by name (the SQLite table's name), at most 200.",
          "propertyNames": { "$ref": "#/$defs/name" },
          "additionalProperties": { "$ref": "#/$defs/table" },
          "maxProperties": 200
        }
      }
    },
    "table": {
      "type": "object",
      "description": "A table as the app's screens see it. Its structure is created by the app's migrations: every field listed here is a column of the SQLite table of the same name, which has an `id` primary key; `id` itself is never listed.",
      "additionalProperties": false,
      "required": ["label", "fields"],
      "properties": {
        "label": { "$ref": "#/$defs/label", "description": "The table's name as users see it, such as \"Gift\"." },
        "labelPlural": { "$ref": "#/$defs/label", "description": "The plural, such as \"Gifts\"." },
        "description": {
          "type": "string",
          "description": "What a record of the table is (at most 500 characters).",
          "maxLength": 500
        },
        "icon": { "$ref": "#/$defs/icon", "description": "The table's icon." },
        "display": {
          "$ref": "#/$defs/fieldName",
          "description": "The field that names a record, shown in relations, lists and titles; the first text field when absent."
        },
        "fields": {
          "type": "object",
          "description": "The table's fields by name (the column's name), 1 to 200, in the order forms show them. A field can't be named `id`.",
          "propertyNames": { "$ref": "#/$defs/name", "not": { "const": "id" } },
          "additionalProperties": { "$ref": "#/$defs/field" },
          "minProperties": 1,
          "maxProperties": 200
        }
      }
    },
    "field": {
      "type": "object",
      "description": "A field: a column of its table's SQLite table, of the same name, whose type the data layer checks and converts values against. Its `type` chooses the kind, and the kind chooses the other members.",
      "required": ["type"],
      "properties": {
        "type": {
          "description": "The field's kind: `text` (TEXT), `number` (REAL, or INTEGER with `integer`), `date` (TEXT, YYYY-MM-DD), `datetime` (TEXT in UTC, RFC 3339), `choice` (TEXT, or a JSON list with `multiple`), `checkbox` (INTEGER 0 or 1), `relation` (the linked record's `id`), `file` (a JSON reference to stored files) or `signature` (a drawn signature, stored as an image file).",
          "enum": ["text", "number", "date", "datetime", "choice", "checkbox", "relation", "file", "signature"]
        }
      },
      "allOf": [
        { "if": { "properties": { "type": { "const": "text" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/field_text" } },
        { "if": { "properties": { "type": { "const": "number" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/field_number" } },
        { "if": { "properties": { "type": { "const": "date" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/field_date" } },
        { "if": { "properties": { "type": { "const": "datetime" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/field_datetime" } },
        { "if": { "properties": { "type": { "const": "choice" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/field_choice" } },
        { "if": { "properties": { "type": { "const": "checkbox" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/field_checkbox" } },
        { "if": { "properties": { "type": { "const": "relation" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/field_relation" } },
        { "if": { "properties": { "type": { "const": "file" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/field_file" } },
        { "if": { "properties": { "type": { "const": "signature" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/field_signature" } }
      ]
    },
    "fieldLabel": { "$ref": "#/$defs/label", "description": "The field's name as users see it." },
    "fieldDescription": {
      "type": "string",
      "description": "Help shown next to the field (at most 500 characters).",
      "maxLength": 500
    },
    "fieldRequired": { "type": "boolean", "description": "A record without a value is refused." },
    "fieldSensitive": {
      "type": "boolean",
      "description": "A field that no AI model ever reads: the built-in agent, Claude Code and their tools never get its values (left out of `sample_rows`, NULL in `query`, refused in a filter, a sort or an aggregate), the developer included. Meant for pay, health or review data."
    },
    "field_text": {
      "type": "object",
      "description": "A text field, stored as TEXT.",
      "additionalProperties": false,
      "required": ["type", "label"],
      "properties": {
        "type": { "const": "text" },
        "label": { "$ref": "#/$defs/fieldLabel" },
        "description": { "$ref": "#/$defs/fieldDescription" },
        "required": { "$ref": "#/$defs/fieldRequired" },
        "sensitive": { "$ref": "#/$defs/fieldSensitive" },
        "format": {
          "description": "How it is typed and checked: `email`, `url` and `phone` are checked, `multiline` is a text area; `plain` when absent.",
          "enum": ["plain", "multiline", "email", "url", "phone"]
        },
        "maxLength": {
          "type": "integer",
          "description": "The longest value allowed, in characters, from 1 to 1,000,000.",
          "minimum": 1,
          "maximum": 1000000
        },
        "default": { "type": "string", "description": "The value of a new record." }
      }
    },
    "field_number": {
      "type": "object",
      "description": "A number field, stored as REAL, or as INTEGER with `integer`.",
      "additionalProperties": false,
      "required": ["type", "label"],
      "properties": {
        "type": { "const": "number" },
        "label": { "$ref": "#/$defs/fieldLabel" },
        "description": { "$ref": "#/$defs/fieldDescription" },
        "required": { "$ref": "#/$defs/fieldRequired" },
        "sensitive": { "$ref": "#/$defs/fieldSensitive" },
        "integer": { "type": "boolean", "description": "Whole numbers only." },
        "min": { "type": "number", "description": "The smallest value allowed." },
        "max": { "type": "number", "description": "The largest value allowed." },
        "format": { "$ref": "#/$defs/numberFormat", "description": "How the number is shown." },
        "default": { "type": "number", "description": "The value of a new record." }
      }
    },
    "field_date": {
      "type": "object",
      "description": "A date field: a day without a time, stored as TEXT, YYYY-MM-DD.",
      "additionalProperties": false,
      "required": ["type", "label"],
      "properties": {
        "type": { "const": "date" },
        "label": { "$ref": "#/$defs/fieldLabel" },
        "description": { "$ref": "#/$defs/fieldDescription" },
        "required": { "$ref": "#/$defs/fieldRequired" },
        "sensitive": { "$ref": "#/$defs/fieldSensitive" },
        "default": {
          "type": "string",
          "description": "The value of a new record: `today`, or a date written YYYY-MM-DD.",
          "pattern": "^(today|[0-9]{4}-[0-9]{2}-[0-9]{2})$"
        }
      }
    },
    "field_datetime": {
      "type": "object",
      "description": "A date and time, stored as TEXT in UTC, RFC 3339 (\"2026-11-07T14:30:00Z\"), and shown in the user's time zone.",
      "additionalProperties": false,
      "required": ["type", "label"],
      "properties": {
        "type": { "const": "datetime" },
        "label": { "$ref": "#/$defs/fieldLabel" },
        "description": { "$ref": "#/$defs/fieldDescription" },
        "required": { "$ref": "#/$defs/fieldRequired" },
        "sensitive": { "$ref": "#/$defs/fieldSensitive" },
        "default": { "description": "The value of a new record: `now`.", "enum": ["now"] }
      }
    },
    "field_choice": {
      "type": "object",
      "description": "A choice among options, stored as TEXT: the option's value, or a JSON list of values with `multiple`.",
      "additionalProperties": false,
      "required": ["type", "label", "options"],
      "properties": {
        "type": { "const": "choice" },
        "label": { "$ref": "#/$defs/fieldLabel" },
        "description": { "$ref": "#/$defs/fieldDescription" },
        "required": { "$ref": "#/$defs/fieldRequired" },
        "sensitive": { "$ref": "#/$defs/fieldSensitive" },
        "options": {
          "type": "array",
          "description": "The options, 1 to 200, in the order shown.",
          "items": { "$ref": "#/$defs/choiceOption" },
          "minItems": 1,
          "maxItems": 200
        },
        "multiple": { "type": "boolean", "description": "Several options may be chosen." },
        "default": {
          "description": "The value of a new record: an option's value, or a list of them with `multiple`.",
          "oneOf": [{ "type": "string" }, { "type": "array", "items": { "type": "string" } }]
        }
      }
    },
    "field_checkbox": {
      "type": "object",
      "description": "A checkbox, stored as INTEGER, 0 or 1.",
      "additionalProperties": false,
      "required": ["type", "label"],
      "properties": {
        "type": { "const": "checkbox" },
        "label": { "$ref": "#/$defs/fieldLabel" },
        "description": { "$ref": "#/$defs/fieldDescription" },
        "required": { "$ref": "#/$defs/fieldRequired" },
        "sensitive": { "$ref": "#/$defs/fieldSensitive" },
        "default": { "type": "boolean", "description": "The value of a new record; false when absent." }
      }
    },
    "field_relation": {
      "type": "object",
      "description": "A link to one record of another table or of the same one, stored as the linked record's `id`. The other side, such as a person's gifts, is a related list.",
      "additionalProperties": false,
      "required": ["type", "label", "table"],
      "properties": {
        "type": { "const": "relation" },
        "label": { "$ref": "#/$defs/fieldLabel" },
        "description": { "$ref": "#/$defs/fieldDescription" },
        "required": { "$ref": "#/$defs/fieldRequired" },
        "sensitive": { "$ref": "#/$defs/fieldSensitive" },
        "table": { "$ref": "#/$defs/tableName", "description": "The linked table." },
        "onDelete": {
          "description": "What deleting the linked record does: `restrict` (the default) refuses it while records link to it, `setNull` empties the link, `cascade` deletes the linking records too. The migration writes it as the foreign key's ON DELETE.",
          "enum": ["restrict", "setNull", "cascade"]
        }
      }
    },
    "field_file": {
      "type": "object",
      "description": "Files or photos, stored as a JSON reference to the app's stored files.",
      "additionalProperties": false,
      "required": ["type", "label"],
      "properties": {
        "type": { "const": "file" },
        "label": { "$ref": "#/$defs/fieldLabel" },
        "description": { "$ref": "#/$defs/fieldDescription" },
        "required": { "$ref": "#/$defs/fieldRequired" },
        "sensitive": { "$ref": "#/$defs/fieldSensitive" },
        "accept": {
          "description": "What can be added: `any` by default; `image` lets a phone take a photo.",
          "enum": ["any", "image", "pdf", "document"]
        },
        "multiple": { "type": "boolean", "description": "Several files may be added." },
        "maxSize": {
          "type": "integer",
          "description": "The largest file allowed, in megabytes, from 1 to 100; 10 when absent.",
          "minimum": 1,
          "maximum": 100
        }
      }
    },
    "field_signature": {
      "type": "object",
      "description": "A handwritten signature drawn on the screen, stored as an image file. It has no members of its own.",
      "additionalProperties": false,
      "required": ["type", "label"],
      "properties": {
        "type": { "const": "signature" },
        "label": { "$ref": "#/$defs/fieldLabel" },
        "description": { "$ref": "#/$defs/fieldDescription" },
        "required": { "$ref": "#/$defs/fieldRequired" },
        "sensitive": { "$ref": "#/$defs/fieldSensitive" }
      }
    },
    "numberFormat": {
      "type": "object",
      "description": "How a number is shown.",
      "additionalProperties": false,
      "properties": {
        "style": {
          "description": "How the number is written: `decimal` by default; `percent` shows 0.25 as 25 %.",
          "enum": ["decimal", "currency", "percent", "unit"]
        },
        "currency": {
          "type": "string",
          "description": "An ISO 4217 currency code such as `EUR` or `USD`, with `style` `currency`.",
          "pattern": "^[A-Z]{3}$"
        },
        "unit": {
          "type": "string",
          "description": "A unit such as `kilogram` or `hour`, as `Intl.NumberFormat` of the ECMAScript internationalisation API names them, with `style` `unit` (at most 40 characters).",
          "maxLength": 40
        },
        "decimals": {
          "type": "integer",
          "description": "How many decimals are shown, from 0 to 10.",
          "minimum": 0,
          "maximum": 10
        }
      }
    },
    "choiceOption": {
      "type": "object",
      "description": "An option of a choice field.",
      "additionalProperties": false,
      "required": ["value"],
      "properties": {
        "value": {
          "type": "string",
          "description": "The value stored in the database, 1 to 100 characters. Once records use it, it is never changed: change the label instead.",
          "minLength": 1,
          "maxLength": 100
        },
        "label": { "$ref": "#/$defs/label", "description": "The option as users see it; the value when absent." },
        "color": { "$ref": "#/$defs/namedColor", "description": "The option's colour." }
      }
    },

    "roles": {
      "type": "object",
      "description": "The app's roles by name, at most 50. Everything is refused by default: a role allows operations on tables, and users get roles from the app's admins.",
      "propertyNames": { "$ref": "#/$defs/name" },
      "additionalProperties": { "$ref": "#/$defs/role" },
      "maxProperties": 50
    },
    "role": {
      "type": "object",
      "description": "What the members of a role may do. A user with several roles may do what any of them allows.",
      "additionalProperties": false,
      "required": ["tables"],
      "properties": {
        "label": { "$ref": "#/$defs/label", "description": "The role's name as the app's `users` block and the studio show it." },
        "description": {
          "type": "string",
          "description": "What the role is for (at most 500 characters).",
          "maxLength": 500
        },
        "admin": {
          "type": "boolean",
          "description": "Members of an admin role administer the app: they give and take its roles in a `users` block. The app's owner is always an administrator."
        },
        "scriptsOnly": {
          "type": "boolean",
          "description": "A role for scripts only (`runAs`): it can't be assigned to a user, nor be `admin`."
        },
        "tables": {
          "type": "object",
          "description": "The role's rule on each table, by table name, or `*` for every table. A table with no rule is closed to the role.",
          "propertyNames": { "anyOf": [{ "$ref": "#/$defs/name" }, { "const": "*" }] },
          "additionalProperties": { "$ref": "#/$defs/tableRule" }
        }
      }
    },
    "tableRule": {
      "type": "object",
      "description": "What a role may do on one table.",
      "additionalProperties": false,
      "required": ["ops"],
      "properties": {
        "ops": {
          "type": "array",
          "description": "The operations allowed, each at most once; anything not listed is refused. `[]` allows nothing.",
          "items": { "enum": ["read", "create", "update", "delete"] },
          "uniqueItems": true
        },
        "filter": {
          "$ref": "#/$defs/cel",
          "description": "A CEL expression over `record` (the table's row: its fields by name and `id`), `user` (`user.id`, `user.email`, `user.name`, `user.roles`) and `now`, naming the records the role may reach, such as `record.seller == user.id`. Records outside it are hidden as if absent, and a record the role creates or changes must satisfy it. It becomes SQL, so it is limited to comparisons; `&&`, `||` and `!`; `in` with a list; `== null`; `startsWith`, `endsWith` and `contains`; relations followed through relation fields (`record.customer.owner == user.id`); and `reportsTo(record.employee, user.id, 'people.id', 'people.manager')`, true when the record's employee is below the user at any depth of the chain in which the table `people` links each person (`id`) to their `manager`. Anyone who may write that manager field thereby gives access. A rule under `*` has no filter."
        },
        "fields": {
          "type": "object",
          "description": "The fields restricted for the role on this table. A rule under `*` restricts none; `id` can't be restricted.",
          "additionalProperties": false,
          "properties": {
            "hidden": {
              "type": "array",
              "description": "Fields never returned, filtered or sorted on, and refused on write. A user with several roles sees such a field only on the records of a role that doesn't hide it.",
              "items": { "$ref": "#/$defs/fieldName" },
              "uniqueItems": true
            },
            "readOnly": {
              "type": "array",
              "description": "Fields seen and not written. With several roles, a field is written only on the records of a role that may write it.",
              "items": { "$ref": "#/$defs/fieldName" },
              "uniqueItems": true
            }
          }
        }
      }
    },
    "access": {
      "type": "object",
      "description": "The roles of users with none assigned.",
      "additionalProperties": false,
      "properties": {
        "signedIn": {
          "description": "The role of a signed-in user with no role assigned; none (null or absent) gives no access.",
          "anyOf": [{ "$ref": "#/$defs/roleName" }, { "type": "null" }]
        },
        "public": {
          "description": "The role of visitors who are not signed in, for a public app; none (null or absent) means visitors must sign in.",
          "anyOf": [{ "$ref": "#/$defs/roleName" }, { "type": "null" }]
        }
      }
    },

    "script": {
      "type": "object",
      "description": "A script: a flow that the system runs step after step, started by its trigger. It has `steps`, its flow.",
      "additionalProperties": false,
      "required": ["trigger"],
      "properties": {
        "steps": { "$ref": "#/$defs/steps", "description": "The flow: steps run one after the other. Each step reads the run's event, `user`, `now` and the results of the steps before it." },
        "file": {
          "type": "string",
          "description": "A Python script of an app made before flows, in the app's `scripts/` folder. It is no longer run: rewrite it as `steps`.",
          "pattern": "^scripts/[a-z0-9_][a-z0-9_/-]*\\.py$"
        },
        "description": {
          "type": "string",
          "description": "What the script does (at most 500 characters).",
          "maxLength": 500
        },
        "trigger": { "$ref": "#/$defs/trigger" },
        "runAs": {
          "$ref": "#/$defs/roleName",
          "description": "The role the run uses instead of the user's: one of the roles with `scriptsOnly`. Required for schedule and webhook scripts, which have no user. An admin approves it when the app is published."
        },
        "timeout": {
          "type": "integer",
          "description": "The longest a run may take, in seconds, from 1 to 30; 30 when absent.",
          "minimum": 1,
          "maximum": 30
        },
        "services": {
          "type": "array",
          "description": "The built-in services the script uses, each once: `web` (the `scrape` step, web pages through the Firecrawl API), `llm` (the `ask` step, Claude), `mail` (the `mail` step) and `whatsapp` (the `whatsapp` step). A script can't use a service it doesn't declare; each needs app secrets that the app's admin sets in the app's settings, and the admin approves it when the app is published.",
          "items": { "enum": ["web", "llm", "mail", "whatsapp"] },
          "uniqueItems": true
        }
      },
      "allOf": [
        {
          "if": {
            "properties": { "trigger": { "properties": { "type": { "enum": ["schedule", "webhook"] } }, "required": ["type"] } },
            "required": ["trigger"]
          },
          "then": { "required": ["runAs"] }
        }
      ]
    },
    "trigger": {
      "type": "object",
      "description": "What runs the script. Its `type` chooses the kind and the other members.",
      "required": ["type"],
      "properties": {
        "type": {
          "description": "`button`: a button's `runScript` action; `record`: a change of a table's records; `schedule`: a cron schedule; `webhook`: an HTTP request from another service.",
          "enum": ["button", "record", "schedule", "webhook"]
        }
      },
      "allOf": [
        { "if": { "properties": { "type": { "const": "button" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/trigger_button" } },
        { "if": { "properties": { "type": { "const": "record" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/trigger_record" } },
        { "if": { "properties": { "type": { "const": "schedule" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/trigger_schedule" } },
        { "if": { "properties": { "type": { "const": "webhook" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/trigger_webhook" } }
      ]
    },
    "trigger_button": {
      "type": "object",
      "description": "A button's `runScript` action starts the script, with the current record (or the selection) as input, as the user who pressed it.",
      "additionalProperties": false,
      "required": ["type"],
      "properties": { "type": { "const": "button" } }
    },
    "trigger_record": {
      "type": "object",
      "description": "A change of the table's records starts the script. `before*` scripts run in the write's transaction and may refuse it or change the values; `after*` scripts run once it is committed.",
      "additionalProperties": false,
      "required": ["type", "table", "events"],
      "properties": {
        "type": { "const": "record" },
        "table": { "$ref": "#/$defs/tableName", "description": "The table whose records are watched." },
        "events": {
          "type": "array",
          "description": "The events that start it, at least one, each once.",
          "items": { "$ref": "#/$defs/recordEvent" },
          "minItems": 1,
          "uniqueItems": true
        }
      }
    },
    "recordEvent": {
      "description": "A change of a record, before or after it is written.",
      "enum": ["beforeCreate", "afterCreate", "beforeUpdate", "afterUpdate", "beforeDelete", "afterDelete"]
    },
    "trigger_schedule": {
      "type": "object",
      "description": "A schedule starts the script. There is no user: the script needs `runAs`.",
      "additionalProperties": false,
      "required": ["type", "cron"],
      "properties": {
        "type": { "const": "schedule" },
        "cron": {
          "type": "string",
          "description": "A cron expression of 5 fields separated by one space (minute, hour, day of month, month, day of week): `0 8 * * 1` is every Monday at 8:00.",
          "pattern": "^\\S+( \\S+){4}$"
        },
        "timezone": {
          "type": "string",
          "description": "An IANA time-zone name such as `Europe/Paris`; UTC when absent.",
          "maxLength": 64
        }
      }
    },
    "trigger_webhook": {
      "type": "object",
      "description": "An HTTP request from another service starts the script: `POST /hooks/<name>`. There is no user: the script needs `runAs`.",
      "additionalProperties": false,
      "required": ["type", "auth"],
      "properties": {
        "type": { "const": "webhook" },
        "name": {
          "type": "string",
          "description": "The hook's name in the path; the script's name when absent. A lower-case letter or digit first, then lower-case letters, digits, `_` and `-`.",
          "pattern": "^[a-z0-9][a-z0-9_-]{0,62}$"
        },
        "auth": { "$ref": "#/$defs/webhookAuth" }
      }
    },
    "webhookAuth": {
      "type": "object",
      "description": "How a webhook request proves that it comes from the service. The definition names the secret only; the app's admin sets its value in the app's settings.",
      "additionalProperties": false,
      "required": ["type", "header", "secret"],
      "properties": {
        "type": {
          "description": "`header`: the header holds the secret's value itself; `hmac`: the header holds the HMAC-SHA-256 of the request body keyed with the secret's value, in hexadecimal.",
          "enum": ["header", "hmac"]
        },
        "header": {
          "type": "string",
          "description": "The request header's name, such as `X-Token`.",
          "pattern": "^[A-Za-z0-9-]+$"
        },
        "secret": { "$ref": "#/$defs/secretName" }
      }
    },

    "flowValue": {
      "description": "A flow value: any JSON value. A text whose first character is `=` is CEL (the text after the `=`), every other text is literal, and arrays and objects hold flow values at any depth. A literal text that begins with `=` is written as CEL that gives it: `='=3'`. CEL in a flow reads the run's event (`input`, `record`, `old`, `request`, `event`), `user`, `now`, the result of each earlier step by its `id`, the variables of `set` and `forEach`, and `error` inside an `onError`; besides CEL's standard library and its strings extension there are `urlEncode(text)`, `formatNumber(number, decimals[, locale])`, `formatDate(time, layout[, zone])`, `parseJson(text)`, `toJson(value)` and `uuid()`, and times add durations (`now + duration('168h')`)."
    },
    "flowText": {
      "type": "string",
      "description": "Literal text, or CEL that gives a text when it starts with `=` (at most 4000 characters).",
      "maxLength": 4000
    },
    "flowCel": {
      "type": "string",
      "description": "Always CEL: `=` followed by the expression (at most 2000 characters).",
      "pattern": "^=",
      "minLength": 2,
      "maxLength": 2000
    },
    "stepId": {
      "type": "string",
      "description": "A name of a step's result, a variable or a measure: a lower-case letter, then at most 62 letters, digits or `_`. Later steps read a step's result by its id in CEL (`deal`, then `deal.title`). It is unique in its flow and is none of `input`, `record`, `old`, `request`, `event`, `user`, `now` and `error`.",
      "pattern": "^[a-z][a-zA-Z0-9_]{0,62}$"
    },
    "steps": {
      "type": "array",
      "description": "Steps run one after the other, at most 200 in a list. A run takes 10,000 steps at most, its loops' included, and its script's `timeout`; a value is 1 MB at most.",
      "items": { "$ref": "#/$defs/step" },
      "maxItems": 200
    },
    "step": {
      "type": "object",
      "description": "One step: exactly one kind key (what it does), an optional `id` and an optional `onError`.",
      "additionalProperties": false,
      "properties": {
        "id": { "$ref": "#/$defs/stepId", "description": "The name its result is read by." },
        "onError": {
          "$ref": "#/$defs/steps",
          "description": "The steps run if this one fails, with `error` (`error.message`, `error.code`); the flow then goes on after the failed step, whose result is `null`. Without `onError` a failing step stops the run and its writes are undone."
        },
        "if": { "$ref": "#/$defs/step_if" },
        "forEach": { "$ref": "#/$defs/step_forEach" },
        "set": { "$ref": "#/$defs/step_set" },
        "return": { "$ref": "#/$defs/step_return" },
        "refuse": { "$ref": "#/$defs/step_refuse" },
        "get": { "$ref": "#/$defs/step_get" },
        "list": { "$ref": "#/$defs/step_list" },
        "create": { "$ref": "#/$defs/step_create" },
        "update": { "$ref": "#/$defs/step_update" },
        "delete": { "$ref": "#/$defs/step_delete" },
        "aggregate": { "$ref": "#/$defs/step_aggregate" },
        "http": { "$ref": "#/$defs/step_http" },
        "log": { "$ref": "#/$defs/step_log" },
        "scrape": { "$ref": "#/$defs/step_scrape" },
        "ask": { "$ref": "#/$defs/step_ask" },
        "mail": { "$ref": "#/$defs/step_mail" },
        "whatsapp": { "$ref": "#/$defs/step_whatsapp" },
        "excel": { "$ref": "#/$defs/step_excel" },
        "pdf": { "$ref": "#/$defs/step_pdf" },
        "files": { "$ref": "#/$defs/step_files" },
        "askFolder": { "$ref": "#/$defs/step_askFolder" }
      }
    },
    "step_if": {
      "type": "object",
      "description": "Control: runs `then` if `condition` is true, `else` otherwise. The ids of their steps are seen in them only.",
      "additionalProperties": false,
      "required": ["condition", "then"],
      "properties": {
        "condition": { "$ref": "#/$defs/flowCel", "description": "True or false, such as `=record.stage == 'won'`." },
        "then": { "$ref": "#/$defs/steps" },
        "else": { "$ref": "#/$defs/steps" }
      }
    },
    "step_forEach": {
      "type": "object",
      "description": "Control: runs `do` for each item of `in`, in order, 1,000 items at most.",
      "additionalProperties": false,
      "required": ["in", "as", "do"],
      "properties": {
        "in": { "$ref": "#/$defs/flowValue", "description": "A list, such as `=deals.records`." },
        "as": { "$ref": "#/$defs/stepId", "description": "The name of the current item in `do`." },
        "do": { "$ref": "#/$defs/steps" }
      }
    },
    "step_set": {
      "type": "object",
      "description": "Control: sets 1 to 20 variables by name, such as `{\"total\": 0}`. A variable is seen by the steps after it and changes when set again, in a branch or a loop too; a step's id can't be set.",
      "propertyNames": { "$ref": "#/$defs/stepId" },
      "additionalProperties": { "$ref": "#/$defs/flowValue" },
      "minProperties": 1,
      "maxProperties": 20
    },
    "step_return": {
      "$ref": "#/$defs/flowValue",
      "description": "Control: ends the run with this result, which a button's or a webhook's caller gets. A `before*` flow returns `{\"values\": {...}}` to change the record's values."
    },
    "step_refuse": {
      "$ref": "#/$defs/flowText",
      "description": "Control: ends a `before*` flow, refusing the write with this message for the user; nothing is written."
    },
    "step_get": {
      "type": "object",
      "description": "Records: a record of `table`, as the run's user or its `runAs` role, through the permission engine. The result is the record; a record that doesn't exist or that the role can't read fails the step.",
      "additionalProperties": false,
      "required": ["table", "id"],
      "properties": {
        "table": { "$ref": "#/$defs/tableName" },
        "id": { "$ref": "#/$defs/flowValue", "description": "The record's id, such as `=input.deal`." }
      }
    },
    "step_list": {
      "type": "object",
      "description": "Records: the records of `table` that the run's role reads. The result is a page `{\"records\": [...], \"next\": <offset of the next page, or null>}`.",
      "additionalProperties": false,
      "required": ["table"],
      "properties": {
        "table": { "$ref": "#/$defs/tableName" },
        "where": {
          "type": "array",
          "description": "At most 20 conditions, all of which a record must meet.",
          "items": { "$ref": "#/$defs/flowCondition" },
          "maxItems": 20
        },
        "search": {
          "type": "object",
          "description": "A text search.",
          "additionalProperties": false,
          "required": ["text"],
          "properties": {
            "text": { "$ref": "#/$defs/flowText", "description": "The text searched for." },
            "fields": {
              "type": "array",
              "description": "The fields searched; all the text fields when absent.",
              "items": { "$ref": "#/$defs/fieldName" },
              "uniqueItems": true
            }
          }
        },
        "sort": {
          "type": "array",
          "description": "The order of the records, by at most 5 fields in turn.",
          "items": { "$ref": "#/$defs/sort" },
          "maxItems": 5
        },
        "limit": { "$ref": "#/$defs/flowValue", "description": "At most this many records: 50 by default, 1,000 at most." },
        "offset": { "$ref": "#/$defs/flowValue", "description": "The records skipped: the `next` of the page before." }
      }
    },
    "recordValues": {
      "description": "The field values to write: an object whose member names are field names and whose values are flow values, or CEL that gives such an object (`=input.values`).",
      "oneOf": [
        {
          "type": "object",
          "propertyNames": { "$ref": "#/$defs/fieldName" },
          "additionalProperties": { "$ref": "#/$defs/flowValue" }
        },
        { "$ref": "#/$defs/flowCel" }
      ]
    },
    "step_create": {
      "type": "object",
      "description": "Records: creates a record and gives it. The run's writes are one transaction, undone if the run fails.",
      "additionalProperties": false,
      "required": ["table", "values"],
      "properties": {
        "table": { "$ref": "#/$defs/tableName" },
        "values": { "$ref": "#/$defs/recordValues" }
      }
    },
    "step_update": {
      "type": "object",
      "description": "Records: changes the given fields of a record and gives the record.",
      "additionalProperties": false,
      "required": ["table", "id", "values"],
      "properties": {
        "table": { "$ref": "#/$defs/tableName" },
        "id": { "$ref": "#/$defs/flowValue", "description": "The record's id." },
        "values": { "$ref": "#/$defs/recordValues" }
      }
    },
    "step_delete": {
      "type": "object",
      "description": "Records: deletes a record.",
      "additionalProperties": false,
      "required": ["table", "id"],
      "properties": {
        "table": { "$ref": "#/$defs/tableName" },
        "id": { "$ref": "#/$defs/flowValue", "description": "The record's id." }
      }
    },
    "step_aggregate": {
      "type": "object",
      "description": "Records: counts, sums, averages, minimums and maximums of the records the run's role reads, by groups, in one query. The result is a list of groups, each with its `groupBy` fields and its measures; a count or a sum of no value is 0.",
      "additionalProperties": false,
      "required": ["table", "measures"],
      "properties": {
        "table": { "$ref": "#/$defs/tableName" },
        "where": {
          "type": "array",
          "description": "At most 20 conditions, all of which a record must meet.",
          "items": { "$ref": "#/$defs/flowCondition" },
          "maxItems": 20
        },
        "groupBy": {
          "type": "array",
          "description": "At most 2 fields to group by; none makes one group of every record.",
          "items": { "$ref": "#/$defs/fieldName" },
          "uniqueItems": true,
          "maxItems": 2
        },
        "measures": {
          "type": "object",
          "description": "1 to 10 measures by name.",
          "propertyNames": { "$ref": "#/$defs/stepId" },
          "additionalProperties": {
            "type": "object",
            "additionalProperties": false,
            "required": ["function"],
            "properties": {
              "function": {
                "description": "`count` counts records; the others need a number `field`.",
                "enum": ["count", "sum", "avg", "min", "max"]
              },
              "field": { "$ref": "#/$defs/fieldName" }
            }
          },
          "minProperties": 1,
          "maxProperties": 10
        }
      }
    },
    "step_http": {
      "type": "object",
      "description": "An HTTP request without redirections, 100 a run at most. The result is `{\"status\", \"headers\", \"body\", \"json\"}`, `json` being the body parsed when it is JSON; an error status is a result, a host that can't be reached fails the step.",
      "additionalProperties": false,
      "required": ["url"],
      "properties": {
        "url": { "$ref": "#/$defs/flowText", "description": "An `https://` address on a host the app's admin allowed." },
        "method": {
          "description": "`GET` when absent.",
          "enum": ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"]
        },
        "headers": {
          "type": "object",
          "description": "The request's headers by name.",
          "additionalProperties": { "$ref": "#/$defs/flowValue" }
        },
        "body": { "$ref": "#/$defs/flowValue", "description": "A text is sent as it is, another value as JSON with `Content-Type: application/json`." },
        "auth": {
          "$ref": "#/$defs/secretName",
          "description": "The app's secret sent in its header, to its hosts only; the flow never reads it."
        }
      }
    },
    "step_log": {
      "type": "object",
      "description": "A line of the app's logs.",
      "additionalProperties": false,
      "required": ["message"],
      "properties": {
        "message": { "$ref": "#/$defs/flowText" },
        "level": { "description": "`info` when absent.", "enum": ["debug", "info", "warning", "error"] },
        "fields": { "$ref": "#/$defs/flowValue", "description": "An object of values kept with the line." }
      }
    },
    "step_scrape": {
      "type": "object",
      "description": "A web page read by Firecrawl with the app's key (service `web`). The result is `{\"url\", \"status\", \"title\", \"markdown\", \"html\", \"links\", \"summary\", \"json\", \"metadata\"}`. Not in Velmo Cloud yet.",
      "additionalProperties": false,
      "required": ["url"],
      "properties": {
        "url": { "$ref": "#/$defs/flowText" },
        "formats": { "$ref": "#/$defs/flowValue", "description": "`[\"markdown\"]` when absent; `html`, `links`, `summary` and `json` too." },
        "schema": { "description": "The JSON Schema of the `json` format's answer, as it is, or CEL that gives one." },
        "onlyMainContent": { "$ref": "#/$defs/flowValue" },
        "timeout": { "$ref": "#/$defs/flowValue", "description": "Seconds." }
      }
    },
    "step_ask": {
      "type": "object",
      "description": "A question to Claude (service `llm`); a flow that asks never reads a sensitive field. The result is `{\"stop\", \"text\"}`, or `{\"stop\", \"value\"}` with a schema; `stop` is `refusal` or `max_tokens` when there is no answer.",
      "additionalProperties": false,
      "required": ["prompt"],
      "properties": {
        "prompt": { "$ref": "#/$defs/flowText" },
        "system": { "$ref": "#/$defs/flowText" },
        "files": { "$ref": "#/$defs/flowValue", "description": "The paths of the files the question is about, `/files/...`." },
        "schema": { "description": "The JSON Schema of the answer, as it is, or CEL that gives one; with it the result's `value` is the answer." },
        "model": { "$ref": "#/$defs/flowValue" },
        "maxTokens": { "$ref": "#/$defs/flowValue" },
        "timeout": { "$ref": "#/$defs/flowValue", "description": "Seconds." }
      }
    },
    "step_mail": {
      "type": "object",
      "description": "An e-mail (service `mail`), sent once the run's writes are committed, never if the run fails. The result is `{\"id\"}`.",
      "additionalProperties": false,
      "required": ["to", "subject"],
      "properties": {
        "to": { "$ref": "#/$defs/flowValue", "description": "An address or a list of them." },
        "cc": { "$ref": "#/$defs/flowValue" },
        "bcc": { "$ref": "#/$defs/flowValue" },
        "replyTo": { "$ref": "#/$defs/flowValue" },
        "subject": { "$ref": "#/$defs/flowText" },
        "text": { "$ref": "#/$defs/flowText" },
        "html": { "$ref": "#/$defs/flowText" },
        "attachments": { "$ref": "#/$defs/flowValue", "description": "Files' paths, such as `[\"/files/quotes/Q-041.pdf\"]`." },
        "key": { "$ref": "#/$defs/flowValue", "description": "The message is sent once for one key, whatever the runs: `='welcome-' + record.id`." }
      }
    },
    "step_whatsapp": {
      "type": "object",
      "description": "A WhatsApp message (service `whatsapp`), sent once the run's writes are committed. The result is `{\"id\"}`.",
      "additionalProperties": false,
      "required": ["to"],
      "properties": {
        "to": { "$ref": "#/$defs/flowText", "description": "An international phone number: `+`, the country code and the number." },
        "text": { "$ref": "#/$defs/flowText" },
        "template": { "$ref": "#/$defs/flowText", "description": "An approved template's name, with `language` and `params`, instead of `text`." },
        "language": { "$ref": "#/$defs/flowText" },
        "params": { "$ref": "#/$defs/flowValue" },
        "key": { "$ref": "#/$defs/flowValue", "description": "The message is sent once for one key." }
      }
    },
    "step_excel": {
      "type": "object",
      "description": "Writes an Excel workbook. The result is `{\"path\", \"sheets\"}`.",
      "additionalProperties": false,
      "required": ["path", "sheets"],
      "properties": {
        "path": { "$ref": "#/$defs/flowText", "description": "Where, such as `/files/reports/pipeline.xlsx`." },
        "sheets": { "$ref": "#/$defs/flowValue", "description": "The sheets by name, in order, each a list of rows, each row an object of its columns' values, a column for each key." },
        "formats": { "$ref": "#/$defs/flowValue", "description": "Number and date formats by column." }
      }
    },
    "step_pdf": {
      "type": "object",
      "description": "Typesets a PDF from a template of the app. The result is `{\"path\", \"pages\"}`.",
      "additionalProperties": false,
      "required": ["template", "to"],
      "properties": {
        "template": {
          "type": "string",
          "description": "A template of the app, such as `templates/quote.typ`; a plain text, not a flow value.",
          "pattern": "^templates/[a-zA-Z0-9_./-]+\\.typ$"
        },
        "data": { "$ref": "#/$defs/flowValue", "description": "What the template reads as its inputs, such as `{\"quote\": \"=quote\"}`." },
        "to": { "$ref": "#/$defs/flowText", "description": "Where, such as `/files/quotes/Q-041.pdf`." }
      }
    },
    "step_files": {
      "description": "The app's files (`/files/...`), the run's (`/tmp/...`) and the folders a user gave (`/granted/<name>/...`): `read` gives `{\"path\", \"text\"}`, `write` writes a text file, `list` gives `[{\"path\", \"size\"}]`, `delete` deletes. On the desktop and a server, not in Velmo Cloud yet.",
      "oneOf": [
        {
          "type": "object",
          "additionalProperties": false,
          "required": ["read"],
          "properties": { "read": { "$ref": "#/$defs/flowText", "description": "Reads a text file." } }
        },
        {
          "type": "object",
          "additionalProperties": false,
          "required": ["write", "text"],
          "properties": {
            "write": { "$ref": "#/$defs/flowText", "description": "Writes a text file." },
            "text": { "$ref": "#/$defs/flowText" }
          }
        },
        {
          "type": "object",
          "additionalProperties": false,
          "required": ["list"],
          "properties": { "list": { "$ref": "#/$defs/flowText", "description": "Lists a folder's files." } }
        },
        {
          "type": "object",
          "additionalProperties": false,
          "required": ["delete"],
          "properties": { "delete": { "$ref": "#/$defs/flowText", "description": "Deletes a file." } }
        }
      ]
    },
    "step_askFolder": {
      "type": "object",
      "description": "On the desktop, a folder the user chooses for this flow, asked once. The result is its path `/granted/<name>`; a folder not granted yet stops the run, which starts again with the user's answer.",
      "additionalProperties": false,
      "required": ["message"],
      "properties": {
        "message": { "$ref": "#/$defs/flowText", "description": "Why, shown to the user." },
        "write": { "type": "boolean", "description": "Whether the flow writes there; read only when absent." }
      }
    },
    "flowCondition": {
      "type": "object",
      "description": "One condition on a record's field, such as `{\"field\": \"deal\", \"op\": \"eq\", \"value\": \"=deal.id\"}`.",
      "additionalProperties": false,
      "required": ["field", "op"],
      "properties": {
        "field": { "$ref": "#/$defs/fieldName" },
        "op": {
          "description": "`in`: one of a list; `contains`: text that holds the value, or a `multiple` choice that has it; `isNull` and `notNull` take no value.",
          "enum": ["eq", "ne", "lt", "le", "gt", "ge", "in", "contains", "startsWith", "isNull", "notNull"]
        },
        "value": { "$ref": "#/$defs/flowValue" }
      }
    },
    "sort": {
      "type": "object",
      "description": "A sort by one field.",
      "additionalProperties": false,
      "required": ["field"],
      "properties": {
        "field": { "$ref": "#/$defs/fieldName" },
        "direction": { "description": "`asc` when absent.", "enum": ["asc", "desc"] }
      }
    },

    "screen": {
      "type": "object",
      "description": "A screen: blocks from top to bottom, laid out in a grid of 12 columns.",
      "additionalProperties": false,
      "required": ["title", "body"],
      "properties": {
        "title": {
          "$ref": "#/$defs/label",
          "description": "The screen's title; `{{ expression }}` inserts a CEL value, such as `{{ screen.record.name }}`."
        },
        "icon": { "$ref": "#/$defs/icon", "description": "The screen's icon." },
        "record": {
          "type": "object",
          "description": "The screen shows one record of this table, given when it is opened (a navigate action with `record`); its blocks reach it as `screen.record`.",
          "additionalProperties": false,
          "required": ["table"],
          "properties": { "table": { "$ref": "#/$defs/tableName" } }
        },
        "params": {
          "type": "object",
          "description": "The screen's parameters by name, given when it is opened and reached as `screen.params.<name>`.",
          "propertyNames": { "$ref": "#/$defs/name" },
          "additionalProperties": {
            "type": "object",
            "additionalProperties": false,
            "required": ["type"],
            "properties": { "type": { "enum": ["text", "number", "boolean", "date"] } }
          }
        },
        "body": {
          "type": "array",
          "description": "The screen's blocks, 1 to 100, top to bottom.",
          "items": { "$ref": "#/$defs/block" },
          "minItems": 1,
          "maxItems": 100
        }
      }
    },
    "blocks": {
      "type": "array",
      "description": "Blocks in order, at most 100.",
      "items": { "$ref": "#/$defs/block" },
      "maxItems": 100
    },
    "block": {
      "type": "object",
      "description": "A block of a screen. Its `type` chooses the kind and the other members. The expressions of a block see `user`, `now`, `screen` and, where there is one, `record`, the current record.",
      "required": ["type"],
      "properties": {
        "type": {
          "description": "The block's kind.",
          "enum": ["section", "tabs", "navigation", "list", "table", "record", "cards", "kanban", "calendar", "map", "chart", "indicator", "form", "field", "file", "signature", "relatedList", "button", "text", "image", "users", "account", "custom"]
        }
      },
      "allOf": [
        { "if": { "properties": { "type": { "const": "section" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_section" } },
        { "if": { "properties": { "type": { "const": "tabs" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_tabs" } },
        { "if": { "properties": { "type": { "const": "navigation" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_navigation" } },
        { "if": { "properties": { "type": { "const": "list" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_list" } },
        { "if": { "properties": { "type": { "const": "table" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_table" } },
        { "if": { "properties": { "type": { "const": "record" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_record" } },
        { "if": { "properties": { "type": { "const": "cards" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_cards" } },
        { "if": { "properties": { "type": { "const": "kanban" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_kanban" } },
        { "if": { "properties": { "type": { "const": "calendar" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_calendar" } },
        { "if": { "properties": { "type": { "const": "map" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_map" } },
        { "if": { "properties": { "type": { "const": "chart" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_chart" } },
        { "if": { "properties": { "type": { "const": "indicator" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_indicator" } },
        { "if": { "properties": { "type": { "const": "form" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_form" } },
        { "if": { "properties": { "type": { "const": "field" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_field" } },
        { "if": { "properties": { "type": { "const": "file" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_file" } },
        { "if": { "properties": { "type": { "const": "signature" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_signature" } },
        { "if": { "properties": { "type": { "const": "relatedList" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_relatedList" } },
        { "if": { "properties": { "type": { "const": "button" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_button" } },
        { "if": { "properties": { "type": { "const": "text" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_text" } },
        { "if": { "properties": { "type": { "const": "image" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_image" } },
        { "if": { "properties": { "type": { "const": "users" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_users" } },
        { "if": { "properties": { "type": { "const": "account" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_account" } },
        { "if": { "properties": { "type": { "const": "custom" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/block_custom" } }
      ]
    },
    "blockVisible": {
      "$ref": "#/$defs/cel",
      "description": "A CEL expression over `user`, `now`, `screen` and, where there is one, `record`: the block shows only when it is true. Hiding a block doesn't protect data; roles do."
    },
    "blockTitle": { "$ref": "#/$defs/label", "description": "A title above the block." },
    "blockEmpty": {
      "type": "string",
      "description": "Shown when there is no record (at most 300 characters).",
      "maxLength": 300
    },
    "blockSearch": {
      "type": "array",
      "description": "At most 10 fields that the search box looks in; no search box without.",
      "items": { "$ref": "#/$defs/fieldName" },
      "maxItems": 10
    },
    "blockExport": {
      "type": "boolean",
      "description": "Its records can be downloaded as CSV or Excel: those the user reads, in its view (filter, search, sort)."
    },
    "blockImport": {
      "type": "boolean",
      "description": "A CSV or Excel file can be imported into its table, its columns matched to fields, where the user may create."
    },
    "blockOnSelect": { "$ref": "#/$defs/action", "description": "What selecting a record does; nothing when absent." },
    "blockHeading": { "$ref": "#/$defs/value", "description": "The card's title; the table's `display` field when absent." },
    "aggregateFunction": {
      "description": "What is measured: `count` counts records; the others need a number `field`.",
      "enum": ["count", "sum", "avg", "min", "max"]
    },
    "block_section": {
      "type": "object",
      "description": "A part of a screen: a grid of 12 columns whose blocks fill rows in order. Sections nest.",
      "additionalProperties": false,
      "required": ["type", "id", "children"],
      "properties": {
        "type": { "const": "section" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "title": { "$ref": "#/$defs/blockTitle" },
        "description": { "type": "string", "description": "A line under the title (at most 500 characters).", "maxLength": 500 },
        "card": { "type": "boolean", "description": "Drawn as a card on the theme's surface colour." },
        "gap": { "$ref": "#/$defs/spacing", "description": "The spacing between its blocks; `md` when absent." },
        "children": { "$ref": "#/$defs/blocks" }
      }
    },
    "block_tabs": {
      "type": "object",
      "description": "Tabs: one panel of blocks shown at a time.",
      "additionalProperties": false,
      "required": ["type", "id", "tabs"],
      "properties": {
        "type": { "const": "tabs" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "tabs": {
          "type": "array",
          "description": "The tabs, 1 to 12.",
          "items": { "$ref": "#/$defs/tab" },
          "minItems": 1,
          "maxItems": 12
        }
      }
    },
    "tab": {
      "type": "object",
      "description": "A tab and its panel of blocks.",
      "additionalProperties": false,
      "required": ["id", "label", "children"],
      "properties": {
        "id": { "$ref": "#/$defs/blockId" },
        "label": { "$ref": "#/$defs/label" },
        "icon": { "$ref": "#/$defs/icon" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "children": { "$ref": "#/$defs/blocks" }
      }
    },
    "block_navigation": {
      "type": "object",
      "description": "Links to screens inside a screen. The app's main navigation is `app.navigation`.",
      "additionalProperties": false,
      "required": ["type", "id", "items"],
      "properties": {
        "type": { "const": "navigation" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "style": { "description": "`list` when absent.", "enum": ["list", "buttons", "cards"] },
        "items": {
          "type": "array",
          "description": "The links, 1 to 30.",
          "items": { "$ref": "#/$defs/navItem" },
          "minItems": 1,
          "maxItems": 30
        }
      }
    },
    "block_list": {
      "type": "object",
      "description": "A list of records, with search, sort and filters.",
      "additionalProperties": false,
      "required": ["type", "id", "source"],
      "properties": {
        "type": { "const": "list" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "title": { "$ref": "#/$defs/blockTitle" },
        "source": { "$ref": "#/$defs/source" },
        "primary": { "$ref": "#/$defs/value", "description": "The item's main line; the table's `display` field when absent." },
        "secondary": {
          "type": "array",
          "description": "At most 5 lines under the main one.",
          "items": { "$ref": "#/$defs/value" },
          "maxItems": 5
        },
        "search": { "$ref": "#/$defs/blockSearch" },
        "filters": {
          "type": "array",
          "description": "At most 10 fields (choice, checkbox, date or relation) that the user can filter on.",
          "items": { "$ref": "#/$defs/fieldName" },
          "maxItems": 10
        },
        "onSelect": { "$ref": "#/$defs/blockOnSelect" },
        "export": { "$ref": "#/$defs/blockExport" },
        "import": { "$ref": "#/$defs/blockImport" },
        "empty": { "$ref": "#/$defs/blockEmpty" }
      }
    },
    "block_table": {
      "type": "object",
      "description": "Records in rows and columns, editable like a spreadsheet with `editable`.",
      "additionalProperties": false,
      "required": ["type", "id", "source", "columns"],
      "properties": {
        "type": { "const": "table" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "title": { "$ref": "#/$defs/blockTitle" },
        "source": { "$ref": "#/$defs/source" },
        "columns": {
          "type": "array",
          "description": "The columns, 1 to 30, in order.",
          "items": { "$ref": "#/$defs/value" },
          "minItems": 1,
          "maxItems": 30
        },
        "editable": { "type": "boolean", "description": "Cells can be changed in place, where the user may update." },
        "search": { "$ref": "#/$defs/blockSearch" },
        "onSelect": { "$ref": "#/$defs/blockOnSelect" },
        "export": { "$ref": "#/$defs/blockExport" },
        "import": { "$ref": "#/$defs/blockImport" },
        "empty": { "$ref": "#/$defs/blockEmpty" }
      }
    },
    "block_record": {
      "type": "object",
      "description": "The screen's record, field by field. It needs a screen with `record`.",
      "additionalProperties": false,
      "required": ["type", "id"],
      "properties": {
        "type": { "const": "record" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "title": { "$ref": "#/$defs/blockTitle" },
        "fields": {
          "type": "array",
          "description": "At most 100 values, in order; all fields when absent.",
          "items": { "$ref": "#/$defs/value" },
          "maxItems": 100
        },
        "editable": { "type": "boolean", "description": "Fields can be changed in place, where the user may update." }
      }
    },
    "block_cards": {
      "type": "object",
      "description": "Records as cards, in a grid.",
      "additionalProperties": false,
      "required": ["type", "id", "source"],
      "properties": {
        "type": { "const": "cards" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "title": { "$ref": "#/$defs/blockTitle" },
        "source": { "$ref": "#/$defs/source" },
        "heading": { "$ref": "#/$defs/blockHeading" },
        "image": { "$ref": "#/$defs/fieldName", "description": "A file field shown as the card's picture." },
        "fields": {
          "type": "array",
          "description": "At most 30 values, in order.",
          "items": { "$ref": "#/$defs/value" },
          "maxItems": 30
        },
        "onSelect": { "$ref": "#/$defs/blockOnSelect" },
        "empty": { "$ref": "#/$defs/blockEmpty" }
      }
    },
    "block_kanban": {
      "type": "object",
      "description": "Records as cards in columns, one per option of a choice field; moving a card changes its value.",
      "additionalProperties": false,
      "required": ["type", "id", "source", "groupBy"],
      "properties": {
        "type": { "const": "kanban" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "title": { "$ref": "#/$defs/blockTitle" },
        "source": { "$ref": "#/$defs/source" },
        "groupBy": { "$ref": "#/$defs/fieldName", "description": "A choice field, not `multiple`: one column per option." },
        "heading": { "$ref": "#/$defs/blockHeading" },
        "fields": {
          "type": "array",
          "description": "At most 30 values, in order.",
          "items": { "$ref": "#/$defs/value" },
          "maxItems": 30
        },
        "editable": { "type": "boolean", "description": "Cards can be moved, where the user may update." },
        "onSelect": { "$ref": "#/$defs/blockOnSelect" }
      }
    },
    "block_calendar": {
      "type": "object",
      "description": "Records on a calendar.",
      "additionalProperties": false,
      "required": ["type", "id", "source", "start"],
      "properties": {
        "type": { "const": "calendar" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "title": { "$ref": "#/$defs/blockTitle" },
        "source": { "$ref": "#/$defs/source" },
        "start": { "$ref": "#/$defs/fieldName", "description": "A date or datetime field: when it starts." },
        "end": { "$ref": "#/$defs/fieldName", "description": "A date or datetime field: when it ends. Without it an event lasts a day, or an hour." },
        "heading": { "$ref": "#/$defs/blockHeading" },
        "color": { "$ref": "#/$defs/fieldName", "description": "A choice field whose options' colours colour the events." },
        "view": { "description": "The view it opens on; `month` when absent.", "enum": ["month", "week", "day", "agenda"] },
        "onSelect": { "$ref": "#/$defs/blockOnSelect" }
      }
    },
    "block_map": {
      "type": "object",
      "description": "Records on a map, from their coordinates.",
      "additionalProperties": false,
      "required": ["type", "id", "source", "latitude", "longitude"],
      "properties": {
        "type": { "const": "map" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "title": { "$ref": "#/$defs/blockTitle" },
        "source": { "$ref": "#/$defs/source" },
        "latitude": { "$ref": "#/$defs/fieldName", "description": "A number field." },
        "longitude": { "$ref": "#/$defs/fieldName", "description": "A number field." },
        "heading": { "$ref": "#/$defs/blockHeading" },
        "onSelect": { "$ref": "#/$defs/blockOnSelect" }
      }
    },
    "block_chart": {
      "type": "object",
      "description": "A chart of records, grouped by a field.",
      "additionalProperties": false,
      "required": ["type", "id", "source", "kind", "x"],
      "properties": {
        "type": { "const": "chart" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "title": { "$ref": "#/$defs/blockTitle" },
        "source": { "$ref": "#/$defs/source" },
        "kind": { "enum": ["bar", "line", "area", "pie"] },
        "x": { "$ref": "#/$defs/fieldName", "description": "The field that groups the records: one bar, point or slice per value, per day for a date." },
        "y": {
          "type": "object",
          "description": "What is measured for each group; `count` when absent.",
          "additionalProperties": false,
          "required": ["aggregate"],
          "properties": {
            "aggregate": { "$ref": "#/$defs/aggregateFunction" },
            "field": { "$ref": "#/$defs/fieldName", "description": "A number field; not with `count`." }
          }
        },
        "series": { "$ref": "#/$defs/fieldName", "description": "A field that splits each group into series." }
      }
    },
    "block_indicator": {
      "type": "object",
      "description": "One number about records: a count, a sum, an average.",
      "additionalProperties": false,
      "required": ["type", "id", "label", "source", "aggregate"],
      "properties": {
        "type": { "const": "indicator" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "label": { "$ref": "#/$defs/label" },
        "source": { "$ref": "#/$defs/source" },
        "aggregate": { "$ref": "#/$defs/aggregateFunction" },
        "field": { "$ref": "#/$defs/fieldName", "description": "A number field; not with `count`." },
        "format": { "$ref": "#/$defs/numberFormat" },
        "icon": { "$ref": "#/$defs/icon" },
        "onSelect": { "$ref": "#/$defs/action", "description": "What selecting the indicator does." }
      }
    },
    "block_form": {
      "type": "object",
      "description": "A form that creates a record of `table` (mode `create`) or changes the screen's record (mode `edit`).",
      "additionalProperties": false,
      "required": ["type", "id", "mode", "fields"],
      "properties": {
        "type": { "const": "form" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "title": { "$ref": "#/$defs/blockTitle" },
        "mode": { "enum": ["create", "edit"] },
        "table": { "$ref": "#/$defs/tableName", "description": "The table of the new record, with mode `create` only." },
        "fields": {
          "type": "array",
          "description": "The form's fields, 1 to 100, in order.",
          "items": { "$ref": "#/$defs/formField" },
          "minItems": 1,
          "maxItems": 100
        },
        "defaults": { "$ref": "#/$defs/fieldValues", "description": "The values a new record starts with." },
        "submit": {
          "type": "object",
          "description": "The submit button: `Save`, and then going back, when absent.",
          "additionalProperties": false,
          "properties": {
            "label": { "$ref": "#/$defs/label" },
            "then": { "$ref": "#/$defs/action", "description": "What happens after the save succeeds." }
          }
        }
      }
    },
    "formField": {
      "type": "object",
      "description": "A field of a form.",
      "additionalProperties": false,
      "required": ["field"],
      "properties": {
        "field": { "$ref": "#/$defs/fieldName" },
        "label": { "$ref": "#/$defs/label" },
        "placeholder": { "type": "string", "maxLength": 200 },
        "help": { "type": "string", "maxLength": 500 },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" }
      }
    },
    "block_field": {
      "type": "object",
      "description": "One field of the screen's record, changed in place and saved at once.",
      "additionalProperties": false,
      "required": ["type", "id", "field"],
      "properties": {
        "type": { "const": "field" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "field": { "$ref": "#/$defs/fieldName" },
        "label": { "$ref": "#/$defs/label" }
      }
    },
    "block_file": {
      "type": "object",
      "description": "The files or photos of a file field of the screen's record; on a phone, photos can be taken with the camera.",
      "additionalProperties": false,
      "required": ["type", "id", "field"],
      "properties": {
        "type": { "const": "file" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "field": { "$ref": "#/$defs/fieldName" },
        "label": { "$ref": "#/$defs/label" },
        "camera": { "type": "boolean", "description": "Offers the camera on phones." }
      }
    },
    "block_signature": {
      "type": "object",
      "description": "A signature field of the screen's record, drawn with a finger or a mouse.",
      "additionalProperties": false,
      "required": ["type", "id", "field"],
      "properties": {
        "type": { "const": "signature" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "field": { "$ref": "#/$defs/fieldName" },
        "label": { "$ref": "#/$defs/label" }
      }
    },
    "block_relatedList": {
      "type": "object",
      "description": "The records of `table` that link to the screen's record through the relation field `via`, such as a person's gifts. It needs a screen with `record`.",
      "additionalProperties": false,
      "required": ["type", "id", "table", "via"],
      "properties": {
        "type": { "const": "relatedList" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "title": { "$ref": "#/$defs/blockTitle" },
        "table": { "$ref": "#/$defs/tableName" },
        "via": { "$ref": "#/$defs/fieldName", "description": "A relation field of `table` that links to the screen's record's table." },
        "display": { "description": "`list` when absent.", "enum": ["list", "table"] },
        "columns": {
          "type": "array",
          "description": "At most 30 values: what is shown of each record.",
          "items": { "$ref": "#/$defs/value" },
          "maxItems": 30
        },
        "sort": {
          "type": "array",
          "description": "At most 5 sorts.",
          "items": { "$ref": "#/$defs/sort" },
          "maxItems": 5
        },
        "create": { "type": "boolean", "description": "Offers to add a record, linked to the screen's record." },
        "onSelect": { "$ref": "#/$defs/blockOnSelect" }
      }
    },
    "block_button": {
      "type": "object",
      "description": "A button that runs an action.",
      "additionalProperties": false,
      "required": ["type", "id", "label", "action"],
      "properties": {
        "type": { "const": "button" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "label": { "$ref": "#/$defs/label" },
        "icon": { "$ref": "#/$defs/icon" },
        "style": { "description": "`primary` when absent.", "enum": ["primary", "secondary", "danger", "link"] },
        "action": { "$ref": "#/$defs/action" }
      }
    },
    "block_text": {
      "type": "object",
      "description": "Rich text, in Markdown.",
      "additionalProperties": false,
      "required": ["type", "id", "content"],
      "properties": {
        "type": { "const": "text" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "content": {
          "type": "string",
          "description": "The text, 1 to 20,000 characters; `{{ expression }}` inserts the value of a CEL expression over `user`, `now`, `screen` and `record` where there is one.",
          "minLength": 1,
          "maxLength": 20000
        }
      }
    },
    "block_image": {
      "type": "object",
      "description": "An image, from a web address (`src`) or a file field of the screen's record (`field`).",
      "additionalProperties": false,
      "required": ["type", "id", "alt"],
      "properties": {
        "type": { "const": "image" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "src": {
          "type": "string",
          "description": "The image's `https://` address (at most 2000 characters).",
          "pattern": "^https://",
          "maxLength": 2000
        },
        "field": { "$ref": "#/$defs/fieldName", "description": "A file field of the screen's record." },
        "alt": { "$ref": "#/$defs/label", "description": "What the image shows, for those who can't see it." },
        "fit": { "enum": ["cover", "contain"] },
        "height": { "enum": ["sm", "md", "lg"] }
      }
    },
    "block_users": {
      "type": "object",
      "description": "The app's users with their roles, and its invitations: an admin of the app gives and takes a role and invites someone by e-mail to a role; to anyone else it only says that it is for the app's admins. An app has no users screen unless a screen has this block; a role marked `scriptsOnly` is never given here.",
      "additionalProperties": false,
      "required": ["type", "id"],
      "properties": {
        "type": { "const": "users" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" }
      }
    },
    "block_account": {
      "type": "object",
      "description": "Who is using the app: signed out, a sign-in button to the app's sign-in page and then back to this screen; signed in, the user's name or e-mail address, their roles and a sign-out button. The app's navigation ends with it by default; once any screen has an `account` block, the navigation leaves it out. Signing in works once the app is published; in the studio its buttons are inactive.",
      "additionalProperties": false,
      "required": ["type", "id"],
      "properties": {
        "type": { "const": "account" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" }
      }
    },
    "block_custom": {
      "type": "object",
      "description": "A component of its own in HTML, CSS and JavaScript, run in a sandbox: it reaches the app only through the renderer's messages (`window.velmo`) and has no network unless its hosts are allowed. The last resort, when no other block fits.",
      "additionalProperties": false,
      "required": ["type", "id", "html"],
      "properties": {
        "type": { "const": "custom" },
        "id": { "$ref": "#/$defs/blockId" },
        "layout": { "$ref": "#/$defs/layout" },
        "visible": { "$ref": "#/$defs/blockVisible" },
        "html": { "type": "string", "description": "The component's HTML (at most 200,000 characters).", "maxLength": 200000 },
        "css": { "type": "string", "description": "Its CSS (at most 100,000 characters).", "maxLength": 100000 },
        "js": { "type": "string", "description": "Its JavaScript, run as a module (at most 200,000 characters).", "maxLength": 200000 },
        "source": { "$ref": "#/$defs/source", "description": "The records given to the component." },
        "allowedHosts": {
          "type": "array",
          "description": "At most 10 distinct hosts it may reach once the app's admin approved them, in lower case.",
          "items": { "type": "string", "pattern": "^[a-z0-9.-]+$", "maxLength": 253 },
          "uniqueItems": true,
          "maxItems": 10
        },
        "height": {
          "description": "A whole number of pixels from 40 to 4000, or `auto`: the component sets it.",
          "oneOf": [{ "type": "integer", "minimum": 40, "maximum": 4000 }, { "const": "auto" }]
        }
      }
    },
    "layout": {
      "type": "object",
      "description": "Where a block goes in its section's grid of 12 columns. Blocks fill rows from left to right, in order, and wrap when a row is full; there are no pixel positions.",
      "additionalProperties": false,
      "properties": {
        "span": {
          "description": "How many of the 12 columns the block takes, for every screen size or per breakpoint, each applying from its size up: `base` phones, `sm` at least 640 px wide, `md` at least 768 px, `lg` at least 1024 px, `xl` at least 1280 px; 12 (the whole width) when absent.",
          "anyOf": [
            { "$ref": "#/$defs/columns" },
            {
              "type": "object",
              "additionalProperties": false,
              "minProperties": 1,
              "properties": {
                "base": { "$ref": "#/$defs/columns" },
                "sm": { "$ref": "#/$defs/columns" },
                "md": { "$ref": "#/$defs/columns" },
                "lg": { "$ref": "#/$defs/columns" },
                "xl": { "$ref": "#/$defs/columns" }
              }
            }
          ]
        },
        "align": { "description": "How the block sits in its row; `stretch` when absent.", "enum": ["start", "center", "end", "stretch"] },
        "order": {
          "type": "integer",
          "description": "Its place among its siblings where it differs from the list's order, from -100 to 100; lower first.",
          "minimum": -100,
          "maximum": 100
        },
        "newRow": { "type": "boolean", "description": "Starts a new row even if the previous row has room left." }
      }
    },
    "columns": { "type": "integer", "description": "A number of grid columns, from 1 to 12.", "minimum": 1, "maximum": 12 },
    "spacing": { "description": "A spacing.", "enum": ["none", "sm", "md", "lg"] },
    "source": {
      "type": "object",
      "description": "The records a block shows: a table's records that the user may read, filtered and sorted.",
      "additionalProperties": false,
      "required": ["table"],
      "properties": {
        "table": { "$ref": "#/$defs/tableName" },
        "filter": { "$ref": "#/$defs/celFilter", "description": "Only rows for which it is true are shown, such as `record.person == screen.record.id`; it applies on top of the user's permissions, never instead of them." },
        "sort": {
          "type": "array",
          "description": "The order of the records, by at most 5 fields in turn.",
          "items": { "$ref": "#/$defs/sort" },
          "maxItems": 5
        },
        "limit": {
          "type": "integer",
          "description": "The most records shown at once, from 1 to 1000, more loaded on demand; 50 when absent.",
          "minimum": 1,
          "maximum": 1000
        }
      }
    },
    "value": {
      "description": "What a column, a card or an item shows: a field of the record, or an expression with its label.",
      "oneOf": [
        {
          "type": "object",
          "additionalProperties": false,
          "required": ["field"],
          "properties": {
            "field": { "$ref": "#/$defs/fieldName" },
            "label": { "$ref": "#/$defs/label" }
          }
        },
        {
          "type": "object",
          "additionalProperties": false,
          "required": ["value", "label"],
          "properties": {
            "value": { "$ref": "#/$defs/cel", "description": "CEL over `record`, `user`, `now` and `screen`, such as `record.price * record.quantity`." },
            "label": { "$ref": "#/$defs/label" },
            "format": { "$ref": "#/$defs/numberFormat" }
          }
        }
      ]
    },
    "fieldValues": {
      "type": "object",
      "description": "Values to write, by field name, each a CEL expression over `record` (the current record, if any), `user`, `now` and `screen`, such as `{\"done\": \"true\", \"person\": \"screen.record.id\"}`.",
      "propertyNames": { "$ref": "#/$defs/name" },
      "additionalProperties": { "$ref": "#/$defs/cel" }
    },
    "action": {
      "type": "object",
      "description": "What a button, or selecting a record, does. Its `type` chooses the kind and the other members.",
      "required": ["type"],
      "properties": {
        "type": { "enum": ["navigate", "back", "create", "update", "delete", "runScript", "openUrl"] }
      },
      "allOf": [
        { "if": { "properties": { "type": { "const": "navigate" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/action_navigate" } },
        { "if": { "properties": { "type": { "const": "back" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/action_back" } },
        { "if": { "properties": { "type": { "const": "create" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/action_create" } },
        { "if": { "properties": { "type": { "const": "update" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/action_update" } },
        { "if": { "properties": { "type": { "const": "delete" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/action_delete" } },
        { "if": { "properties": { "type": { "const": "runScript" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/action_runScript" } },
        { "if": { "properties": { "type": { "const": "openUrl" } }, "required": ["type"] }, "then": { "$ref": "#/$defs/action_openUrl" } }
      ]
    },
    "actionConfirm": {
      "type": "string",
      "description": "A question the user must confirm first, such as `Delete this gift?` (at most 300 characters).",
      "maxLength": 300
    },
    "actionThen": { "$ref": "#/$defs/action", "description": "What happens after the action succeeds." },
    "action_navigate": {
      "type": "object",
      "description": "Opens a screen.",
      "additionalProperties": false,
      "required": ["type", "screen"],
      "properties": {
        "type": { "const": "navigate" },
        "screen": { "$ref": "#/$defs/screenId" },
        "record": { "$ref": "#/$defs/cel", "description": "The id of the record that the screen shows, for a screen with `record`, such as `record.id`." },
        "params": {
          "type": "object",
          "description": "The screen's parameters, each a CEL expression.",
          "additionalProperties": { "$ref": "#/$defs/cel" }
        }
      }
    },
    "action_back": {
      "type": "object",
      "description": "Goes back to the previous screen.",
      "additionalProperties": false,
      "required": ["type"],
      "properties": { "type": { "const": "back" } }
    },
    "action_create": {
      "type": "object",
      "description": "Creates a record; in `then`, `record` is the new record.",
      "additionalProperties": false,
      "required": ["type", "table"],
      "properties": {
        "type": { "const": "create" },
        "table": { "$ref": "#/$defs/tableName" },
        "values": { "$ref": "#/$defs/fieldValues" },
        "confirm": { "$ref": "#/$defs/actionConfirm" },
        "then": { "$ref": "#/$defs/actionThen" }
      }
    },
    "action_update": {
      "type": "object",
      "description": "Changes the current record: the list item, or the screen's record.",
      "additionalProperties": false,
      "required": ["type", "values"],
      "properties": {
        "type": { "const": "update" },
        "values": { "$ref": "#/$defs/fieldValues" },
        "confirm": { "$ref": "#/$defs/actionConfirm" },
        "then": { "$ref": "#/$defs/actionThen" }
      }
    },
    "action_delete": {
      "type": "object",
      "description": "Deletes the current record.",
      "additionalProperties": false,
      "required": ["type"],
      "properties": {
        "type": { "const": "delete" },
        "confirm": { "$ref": "#/$defs/actionConfirm" },
        "then": { "$ref": "#/$defs/actionThen" }
      }
    },
    "action_runScript": {
      "type": "object",
      "description": "Runs a script whose trigger is `button`.",
      "additionalProperties": false,
      "required": ["type", "script"],
      "properties": {
        "type": { "const": "runScript" },
        "script": { "$ref": "#/$defs/scriptName" },
        "input": {
          "type": "object",
          "description": "The script's input, each value a CEL expression; the current record is given too.",
          "additionalProperties": { "$ref": "#/$defs/cel" }
        },
        "confirm": { "$ref": "#/$defs/actionConfirm" },
        "then": { "$ref": "#/$defs/actionThen" }
      }
    },
    "action_openUrl": {
      "type": "object",
      "description": "Opens a web address in a new tab.",
      "additionalProperties": false,
      "required": ["type", "url"],
      "properties": {
        "type": { "const": "openUrl" },
        "url": { "$ref": "#/$defs/cel", "description": "The address." }
      }
    },

    "theme": {
      "type": "object",
      "description": "The app's look, which the renderer turns into CSS variables. There is no free CSS outside custom blocks.",
      "additionalProperties": false,
      "properties": {
        "colors": { "$ref": "#/$defs/themeColors", "description": "The theme's colours; each one left out keeps the renderer's own." },
        "dark": { "$ref": "#/$defs/themeColors", "description": "The colours in dark mode; each one left out is derived." },
        "mode": { "description": "`auto` (following the device) when absent.", "enum": ["light", "dark", "auto"] },
        "font": { "description": "The font family; `system` when absent.", "enum": ["system", "sans", "serif", "mono", "rounded"] },
        "radius": { "description": "How round corners are; `md` when absent.", "enum": ["none", "sm", "md", "lg", "full"] },
        "density": { "description": "How much room things take; `normal` when absent.", "enum": ["compact", "normal", "comfortable"] }
      }
    },
    "themeColors": {
      "type": "object",
      "description": "The theme's nine colours, each written `#rrggbb`.",
      "additionalProperties": false,
      "properties": {
        "primary": { "$ref": "#/$defs/color", "description": "Buttons, links, the selected item." },
        "background": { "$ref": "#/$defs/color", "description": "The page." },
        "surface": { "$ref": "#/$defs/color", "description": "Cards and panels." },
        "text": { "$ref": "#/$defs/color", "description": "Text." },
        "muted": { "$ref": "#/$defs/color", "description": "Secondary text." },
        "border": { "$ref": "#/$defs/color", "description": "Lines and borders." },
        "danger": { "$ref": "#/$defs/color", "description": "Errors and deletions." },
        "warning": { "$ref": "#/$defs/color", "description": "Warnings." },
        "success": { "$ref": "#/$defs/color", "description": "Success." }
      }
    }
  }
})schema";
  // The view points into the string literal, which lives as long as the program, so a caller may
  // keep it and has nothing to free. It runs from the opening `{` to the last `}`, with no line
  // break before or after, and its length is worked out at compile time by counting up to the
  // literal's closing zero.
  return text;
}

}  // namespace velmo_core::model
