// Answering MCP messages as an outside agent sends them: which messages get
// no answer, the result and error objects, tool calls and their results,
// the handshake, and the documentation as tools and resources.

#include "api/mcp/answer.hpp"

#include "api/docs/docs.hpp"
#include "api/mcp/catalogue.hpp"
#include "api/mcp/documents.hpp"
#include "api/mcp/handshake.hpp"
#include "mcp_fixture.hpp"
#include "velmo_core/templates/templates.hpp"
#include "velmo_core/text.hpp"

namespace api::mcp::testing {
namespace {

// Most tests here send a whole message as JSON text through answer, as a client would; others call
// the functions behind it directly, where the exact value or its failed mark matters.
class AnswerTest : public McpTest {
 protected:
  // Nothing in the optional means that the message gets no answer at all, which differs from an
  // answer holding an error.
  std::optional<Value> reply(const std::string& message) {
    return run(answer(*context(), parsed(message)));
  }
  // The result of a message that must succeed.
  Value result(const std::string& message) {
    // On failure this notes it and returns null instead of stopping, so the caller's own checks go
    // on and fail too.
    auto got = reply(message);
    EXPECT_TRUE(got) << message;
    if (!got) return Value();
    EXPECT_TRUE(got->contains("result")) << vc::json::dump(*got);
    return got->value("result", Value());
  }
};

TEST_F(AnswerTest, NotificationsAndUnanswerableMessagesGetNothing) {
  // An answer needs both an id that isn't null and a method that is a string. So an id of 7 with
  // method 42 gets silence, not an error, and so does a message that isn't an object, such as an
  // array of otherwise good ones.
  const std::vector<std::string> none = {
      R"({"jsonrpc": "2.0", "method": "ping"})",
      R"({"jsonrpc": "2.0", "method": "notifications/initialized"})",
      R"({"jsonrpc": "2.0", "id": null, "method": "ping"})",
      R"({"jsonrpc": "2.0", "id": 7, "method": 42})",
      R"({"id": 7})",
      R"({"id": 7, "method": null})",
      R"({"id": 7, "method": ["ping"]})",
      R"([{"id": 1, "method": "ping"}])",
      R"("ping")",
      R"(null)",
      R"({"id": 1, "params": {}})",
  };
  for (const auto& m : none) EXPECT_FALSE(reply(m)) << m;
}

TEST_F(AnswerTest, AnyIdIsEchoedAndTheVersionMemberIsNotChecked) {
  // An id may be of another type than JSON-RPC's string or number; null is the one left out here,
  // as it counts as no id.
  const std::vector<std::string> ids = {
      R"("a")", "1", "-3.5", "true", "false", R"([1, "x"])", R"({"b": 2, "a": [null]})",
      R"("")",  "0"};
  for (const auto& id : ids) {
    auto got = reply(R"({"jsonrpc": "1.0", "id": )" + id + R"(, "method": "ping", "extra": 1})");
    ASSERT_TRUE(got) << id;
    // Compared as text, which also pins the order of the members and shows that the id keeps its
    // type: "0" in quotes and 0 would differ.
    EXPECT_EQ(vc::json::dump(*got),
              R"({"jsonrpc":"2.0","id":)" + vc::json::dump(parsed(id)) + R"(,"result":{}})");
  }
}

TEST_F(AnswerTest, MethodsAreComparedExactly) {
  struct Case {
    std::string method;
    std::string message;
  };
  // Case and spaces count, and nothing is trimmed. notifications/initialized is refused here
  // because the message has an id; without one it gets no answer.
  const std::vector<Case> cases = {
      {"Ping", "unknown method Ping"},
      {"ping ", "unknown method ping "},
      {"", "unknown method "},
      {"tools/List", "unknown method tools/List"},
      {"notifications/initialized", "unknown method notifications/initialized"},
      {"prompts/list", "unknown method prompts/list"},
  };
  for (const auto& c : cases) {
    Value m = Value::object();
    m["id"] = 3;
    m["method"] = c.method;
    auto got = run(answer(*context(), m));
    ASSERT_TRUE(got) << c.method;
    // -32601 is JSON-RPC's code for a method that isn't found.
    EXPECT_EQ(*got, rpc_error(3, -32601, c.message));
  }
}

TEST_F(AnswerTest, ErrorsHaveTheirMembersInOrder) {
  // With JSON that can't be read there is no id to echo, so JSON-RPC has null in its place.
  EXPECT_EQ(vc::json::dump(rpc_error(nullptr, -32700, "not JSON: at 1")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not JSON: at 1"}})");
  // The lowest 64-bit number shows that the code isn't cut to a smaller type on its way into the
  // object.
  EXPECT_EQ(vc::json::dump(rpc_error(Value::object({{"k", 1}}), INT64_MIN, "")),
            R"({"jsonrpc":"2.0","id":{"k":1},"error":{"code":-9223372036854775808,"message":""}})");
}

TEST_F(AnswerTest, ToolCallsTakeAnObjectOrNothingAsArguments) {
  struct Case {
    const char* label;
    std::string params;  // empty: no params at all
    std::optional<std::string> error;
  };
  // The arguments are checked before the name: "nope" with the arguments 0 is told about the
  // arguments. A null or absent value counts as no arguments, and members the tool doesn't know
  // are ignored. A missing name, or one of another type, reads as an empty one. The name is quoted
  // as a JSON string, so a quote or a line break in it shows escaped.
  const std::vector<Case> cases = {
      {"an array", R"({"name": "list_apps", "arguments": [1]})", "arguments must be an object"},
      {"a string", R"({"name": "list_apps", "arguments": "{}"})", "arguments must be an object"},
      {"a number", R"({"name": "nope", "arguments": 0})", "arguments must be an object"},
      {"null", R"({"name": "list_apps", "arguments": null})", std::nullopt},
      {"absent", R"({"name": "list_apps"})", std::nullopt},
      {"an object", R"({"name": "list_apps", "arguments": {"x": 1}})", std::nullopt},
      {"no params", "", R"(unknown tool "")"},
      {"params an array", "[1]", R"(unknown tool "")"},
      {"a name of another type", R"({"name": 5})", R"(unknown tool "")"},
      {"an unknown name", R"({"name": "Nope\"\n"})", R"(unknown tool "Nope\"\n")"},
      {"a command-line tool", R"({"name": "mcp_command"})", R"(unknown tool "mcp_command")"},
      {"another", R"({"name": "new_app", "arguments": {}})", R"(unknown tool "new_app")"},
  };
  // One app, so that each successful list_apps has exactly one entry to show.
  add("Shop");
  for (const auto& c : cases) {
    std::string m = R"({"id": 1, "method": "tools/call")";
    // Leaves the member out altogether for the case without params, which is not the same message
    // as one with params null.
    if (!c.params.empty()) m += R"(, "params": )" + c.params;
    m += "}";
    auto got = reply(m);
    ASSERT_TRUE(got) << c.label;
    if (c.error) {
      // -32602 is JSON-RPC's code for invalid params. An unknown tool gets it too, as the method
      // tools/call itself is known.
      EXPECT_EQ(*got, rpc_error(1, -32602, *c.error)) << c.label;
    } else {
      const Value& r = (*got)["result"];
      EXPECT_EQ(r["isError"], false) << c.label;
      EXPECT_EQ(r["structuredContent"]["apps"].size(), 1u) << c.label;
    }
  }
  // The switch stays as it was: no tool call of an agent reaches it.
  EXPECT_FALSE(context()->control.lock()->settings().mcp);
}

TEST_F(AnswerTest, AToolResultCarriesItsValueAndItsPrettyText) {
  // The text is the value as JSON, so a plain string comes with its quotes, while
  // structuredContent has it as it is.
  EXPECT_EQ(tool_result("ok", false), parsed(R"({"content": [{"type": "text", "text": "\"ok\""}],
                       "structuredContent": "ok", "isError": false})"));
  const Value six = parsed(R"({"a": 1, "b": [2]})");
  EXPECT_EQ(tool_result(six, true)["content"][0]["text"],
            "{\n  \"a\": 1,\n  \"b\": [\n    2\n  ]\n}");
  EXPECT_EQ(tool_result(six, true)["isError"], true);
  // Empty objects and arrays stay on one line, and members keep the order they were given in: z
  // before a.
  EXPECT_EQ(
      tool_result(parsed(R"({"e": {}, "f": [], "z": 1, "a": 2})"), false)["content"][0]["text"],
      "{\n  \"e\": {},\n  \"f\": [],\n  \"z\": 1,\n  \"a\": 2\n}");
  EXPECT_EQ(
      vc::json::dump(tool_result(Value(), false)),
      R"({"content":[{"type":"text","text":"null"}],"structuredContent":null,"isError":false})");
  // Bad bytes are replaced in the text, never a stopped task.
  Value bad = Value::object();
  // The literal is split because a hex escape takes as many hex digits as follow: "\xffb" would
  // read the b as part of the number.
  bad["x"] = std::string(
      "a\xff"
      "b");
  const Value got = tool_result(bad, false);
  // The byte ff can't occur in UTF-8. The three bytes ef bf bd in its place are the replacement
  // character, U+FFFD.
  EXPECT_EQ(got["content"][0]["text"],
            "{\n  \"x\": \"a\xef\xbf\xbd"
            "b\"\n}");
  EXPECT_EQ(vc::json::dump(got["structuredContent"]),
            "{\"x\":\"a\xef\xbf\xbd"
            "b\"}");
}

TEST_F(AnswerTest, AFailingToolIsAResultMarkedAsAnError) {
  // The tool exists and ran, so its failure is a result with isError set, which the agent can read
  // and act on. An rpc error is kept for calls that reach no tool.
  auto got = reply(R"({"id": "c", "method": "tools/call",
                       "params": {"name": "get_doc", "arguments": {"id": "nope"}}})");
  ASSERT_TRUE(got);
  const Value want_value = Value::object(
      {{"error",
        R"(no page "nope": search_docs gives the pages' ids, and get_doc("index") lists them)"}});
  EXPECT_EQ((*got)["id"], "c");
  EXPECT_EQ((*got)["result"], tool_result(want_value, true));
}

TEST_F(AnswerTest, ListsAreTheCatalogueAndThePages) {
  // The params of a list aren't looked at: a bare number does no harm.
  const Value tools_list = result(R"({"id": 1, "method": "tools/list", "params": 5})");
  EXPECT_EQ(tools_list, Value::object({{"tools", tools()}}));
  // Pins the size of the catalogue, so adding or removing a tool has to change this number too.
  ASSERT_EQ(tools_list["tools"].size(), 28u);
  const Value resources = result(R"({"id": 1, "method": "resources/list"})");
  // Stops the test on a mismatch, since the loop below reads a resource for each page by its
  // index.
  ASSERT_EQ(resources["resources"].size(), docs::PAGES.size());
  EXPECT_EQ(resources["resources"][0], parsed(R"({"uri": "velmo://docs/index", "name": "index",
                       "title": "Velmo Studio's documentation", "mimeType": "text/markdown"})"));
  for (std::size_t i = 0; i < docs::PAGES.size(); ++i) {
    const Value& r = resources["resources"][i];
    EXPECT_EQ(r["name"], std::string(docs::PAGES[i].name));
    EXPECT_EQ(r["uri"], "velmo://docs/" + std::string(docs::PAGES[i].name));
    // The members are uri, name, title and mimeType, and nothing beside them.
    EXPECT_EQ(r.size(), 4u);
  }
}

TEST_F(AnswerTest, InitializeSettlesTheVersionAndNeverRefuses) {
  struct Case {
    std::string params;
    std::string version;
  };
  // Three versions are given back as asked for. Whatever else comes, older, newer, padded with a
  // space or of another type, gets 2025-11-25, and it is then for the client to accept that or
  // leave.
  const std::vector<Case> cases = {
      {"{}", "2025-11-25"},
      {R"({"protocolVersion": "2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion": "2025-03-26", "capabilities": {"x": 1}})", "2025-03-26"},
      {R"({"protocolVersion": "2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion": "2024-11-05"})", "2025-11-25"},
      {R"({"protocolVersion": "2099-01-01"})", "2025-11-25"},
      {R"({"protocolVersion": " 2025-06-18"})", "2025-11-25"},
      {R"({"protocolVersion": "2025-06-18 "})", "2025-11-25"},
      {R"({"protocolVersion": 20250618})", "2025-11-25"},
      {R"({"protocolVersion": null})", "2025-11-25"},
      {R"({"protocolVersion": ["2025-06-18"]})", "2025-11-25"},
      {R"(["2025-06-18"])", "2025-11-25"},
      {R"("2025-06-18")", "2025-11-25"},
  };
  for (const auto& c : cases) {
    // Checked on the function itself and again through a whole message, which shows that answer
    // hands the params on unchanged.
    EXPECT_EQ(initialize(parsed(c.params))["protocolVersion"], c.version) << c.params;
    const Value r = result(R"({"id": 1, "method": "initialize", "params": )" + c.params + "}");
    EXPECT_EQ(r["protocolVersion"], c.version) << c.params;
  }
  // No params member at all, beside the empty object among the cases.
  EXPECT_EQ(result(R"({"id": 1, "method": "initialize"})")["protocolVersion"], "2025-11-25");
}

TEST_F(AnswerTest, InitializeNamesTheServerAndInstructsTheAgent) {
  const Value r = initialize(Value::object());
  // Gathered in the order they stand in, so the comparison covers the order as well as the names.
  std::vector<std::string> keys;
  for (const auto& [k, _] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo",
                                            "instructions"}));
  EXPECT_EQ(vc::json::dump(r["capabilities"]),
            R"({"tools":{"listChanged":false},"resources":{"listChanged":false}})");
  EXPECT_EQ(vc::json::dump(r["serverInfo"]),
            R"({"name":"velmo","title":"Velmo Studio","version":"0.1.0"})");

  // The instructions are the introduction, an empty line, and a section cut out of the rules text.
  // The marks that bound the section there must not come along.
  const std::string text = r["instructions"].get<std::string>();
  EXPECT_EQ(text.find("velmo:begin"), std::string::npos);
  EXPECT_EQ(text.find("velmo:end"), std::string::npos);
  const std::string intro(introduction());
  ASSERT_TRUE(text.starts_with(intro + "\n\n"));
  // The 2 skips the line breaks of the empty line, which leaves the section alone.
  const std::string rest = text.substr(intro.size() + 2);
  EXPECT_FALSE(rest.empty());
  // Cast first because char may be signed: a byte above 127 would otherwise turn into a negative
  // number.
  EXPECT_FALSE(vc::text::white_space(static_cast<unsigned char>(rest.front())));
  EXPECT_FALSE(vc::text::white_space(static_cast<unsigned char>(rest.back())));
  // The section is the rules text's own, whole.
  EXPECT_NE(std::string(vc::templates::rules()).find(rest), std::string::npos);
  EXPECT_TRUE(rest.starts_with("# "));
  // The introduction's points, in order, each naming its tools.
  const std::vector<std::string> in_order = {
      "`.velmodb`",     "`get_app_schema`", "Never open",      "`update_app_model`",
      "`update_block`", "`check_app`",      "`run_script`",    "`query`",
      "`sample_rows`",  "`explain_access`", "`recent_errors`", "`get_run`",
      "`list_apps`",    "velmocli add",     "`search_docs`",   "`get_doc`"};
  std::size_t at = 0;
  // Each search starts where the last word was found, so a word that stands only earlier in the
  // text fails.
  for (const auto& word : in_order) {
    auto found = intro.find(word, at);
    // Has to stop the test: going on would make the "not found" value the start of the next
    // search.
    ASSERT_NE(found, std::string::npos) << word;
    at = found;
  }
}

TEST_F(AnswerTest, GetDocReadsAPageByItsId) {
  struct Case {
    Value arguments;
    std::optional<std::string> id;  // none: refused
    std::string refusal;
  };
  const std::string no_page_tail =
      R"(: search_docs gives the pages' ids, and get_doc("index") lists them)";
  // The part from "#" on is dropped from the id that comes back, but ".md" stays:
  // "roles.md#sharing-an-app" gives "roles.md". Case counts. An id of another type, or arguments
  // that aren't an object, are refused as if no id were given.
  const std::vector<Case> cases = {
      {args({{"id", "index"}}), "index", ""},
      {args({{"id", "roles.md"}}), "roles.md", ""},
      {args({{"id", "roles#x"}}), "roles", ""},
      {args({{"id", "roles.md#sharing-an-app"}}), "roles.md", ""},
      {args({{"id", "Roles"}}), std::nullopt, R"(no page "Roles")" + no_page_tail},
      {args({{"id", "we\"ird\n"}}), std::nullopt, R"(no page "we\"ird\n")" + no_page_tail},
      {args({{"id", ""}}), std::nullopt, R"(no page "")" + no_page_tail},
      {args({{"id", 5}}), std::nullopt, "id is required, as a string"},
      {Value::object(), std::nullopt, "id is required, as a string"},
      {Value::array({"index"}), std::nullopt, "id is required, as a string"},
  };
  for (const auto& c : cases) {
    auto got = outcome("get_doc", c.arguments);
    const std::string label = vc::json::dump(c.arguments);
    if (!c.id) {
      // The value and the failed mark are compared together, so a refusal text in a result that
      // counts as a success would fail.
      EXPECT_EQ(got, (Outcome{Value::object({{"error", c.refusal}}), true})) << label;
      continue;
    }
    EXPECT_FALSE(got.failed) << label;
    // The page's name is the id up to its first dot: "roles.md" gives "roles". Without a dot find
    // gives npos, and substr then takes the whole id.
    const std::string page = c.id->substr(0, c.id->find('.'));
    const std::string_view text = *docs::get(page);
    EXPECT_EQ(got.value, Value::object({{"id", *c.id},
                                        {"title", std::string(*docs::title(text))},
                                        {"markdown", std::string(text)}}))
        << label;
  }
}

TEST_F(AnswerTest, ResourcesAreReadByTheirUri) {
  struct Case {
    std::string params;
    std::optional<std::string> page;  // none: refused
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"uri": "velmo://docs/roles"})", "roles", ""},
      {R"({"uri": "velmo://docs/roles.md"})", "roles", ""},
      {R"({"uri": "velmo://docs/roles.md#sharing-an-app"})", "roles", ""},
      {R"({"uri": "velmo://docs/index"})", "index", ""},
      {R"({"uri": "velmo://docs/"})", std::nullopt, R"(no resource "velmo://docs/")"},
      {R"({"uri": "velmo://docs/.md"})", std::nullopt, R"(no resource "velmo://docs/.md")"},
      {R"({"uri": "velmo://docs/#x"})", std::nullopt, R"(no resource "velmo://docs/#x")"},
      {R"({"uri": "velmo://docs/Roles"})", std::nullopt, R"(no resource "velmo://docs/Roles")"},
      {R"({"uri": "file:///etc/passwd"})", std::nullopt, R"(no resource "file:///etc/passwd")"},
      {R"({"uri": "velmo://doc/roles"})", std::nullopt, R"(no resource "velmo://doc/roles")"},
      {R"({"uri": "velmo://docs"})", std::nullopt, R"(no resource "velmo://docs")"},
      {R"({"uri": 5})", std::nullopt, R"(no resource "")"},
      {R"({})", std::nullopt, R"(no resource "")"},
      {R"("velmo://docs/roles")", std::nullopt, R"(no resource "")"},
  };
  for (const auto& c : cases) {
    // Parsed again here just to have the uri as it was sent.
    const Value params = parsed(c.params);
    auto got = reply(R"({"id": 9, "method": "resources/read", "params": )" + c.params + "}");
    ASSERT_TRUE(got) << c.params;
    if (!c.page) {
      // Unlike get_doc, where a missing page is a tool result marked as failed, a missing resource
      // is an rpc error.
      EXPECT_EQ(*got, rpc_error(9, -32602, c.message)) << c.params;
      continue;
    }
    // The uri comes back as asked for, with its ".md" and "#sharing-an-app", although the page was
    // found without them.
    Value content = Value::object({{"uri", params["uri"]},
                                   {"mimeType", "text/markdown"},
                                   {"text", std::string(*docs::get(*c.page))}});
    EXPECT_EQ((*got)["result"], Value::object({{"contents", Value::array({content})}})) << c.params;
  }
}

TEST_F(AnswerTest, SearchDocsKeepsItsLimitWithinBounds) {
  struct Case {
    Value limit;  // a discarded value: absent
    std::size_t at_most;
  };
  // Whole numbers from zero up are brought into 1 to 20: 0 gives 1 and 50 gives 20. The rest gives
  // the default of 5, including -2, which isn't raised to 1, and 2.0, which is a fraction by its
  // type. The last case is the highest unsigned 64-bit number: read as signed it would be -1 and
  // give 5.
  const std::vector<Case> cases = {
      {0, 1},
      {3, 3},
      {50, 20},
      {20, 20},
      {-2, 5},
      {2.5, 5},
      {2.0, 5},
      {"7", 5},
      {nullptr, 5},
      {Value::array({3}), 5},
      {true, 5},
      {Value(Value::value_t::discarded), 5},
      {std::uint64_t{18446744073709551615u}, 20},
  };
  // A word of nearly every section: far more than twenty hits.
  const std::string many = "app";
  // Makes the sizes below mean something: with fewer hits than the limit, a result could be short
  // for want of matches.
  ASSERT_GT(docs::search(many, 1000).size(), 20u);
  for (const auto& c : cases) {
    Value a = args({{"query", many}});
    // A discarded value stands for a call without the member, which is not the same as the null
    // among the cases.
    if (!c.limit.is_discarded()) a["limit"] = c.limit;
    auto got = outcome("search_docs", a);
    EXPECT_FALSE(got.failed);
    ASSERT_TRUE(got.value["results"].is_array());
    EXPECT_EQ(got.value["results"].size(), c.at_most) << vc::json::dump(c.limit);
    EXPECT_FALSE(got.value.contains("note"));
    // The results must also be the search's own, in its order, and not just the right number of
    // them.
    std::vector<Value> want = docs::search(many, c.at_most);
    EXPECT_EQ(got.value["results"], Value(want));
  }
}

TEST_F(AnswerTest, SearchDocsNotesWhenNothingMatches) {
  const Value note = Value::object(
      {{"results", Value::array()},
       {"note", R"(Nothing matches: try other words, or get_doc("index") for the list of pages)"}});
  // No words, blanks, a word no page has, and words too common to count: each is a success with an
  // empty list and a hint, not a failure.
  for (const std::string q : {"", "zzqqxx", "the and of", "  "}) {
    EXPECT_EQ(outcome("search_docs", args({{"query", q}})), (Outcome{note, false})) << q;
  }
  // A query of another type is refused, where an empty string isn't.
  for (const Value& q : {Value(5), Value(), Value::array({"menus"})}) {
    EXPECT_EQ(refusal("search_docs", args({{"query", q}})), "query is required, as a string");
  }
  EXPECT_EQ(refusal("search_docs", Value::object()), "query is required, as a string");
  // Over MCP the same, as a tool result.
  auto got = reply(R"({"id": 2, "method": "tools/call",
                       "params": {"name": "search_docs", "arguments": {"query": "zzqqxx"}}})");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["result"], tool_result(note, false));
}

// ---- The command that connects Claude Code.

TEST_F(AnswerTest, McpCommandSwitchesOnAndGivesTheRegistrationLine) {
  // The context holds the control weakly, so this takes a shared pointer that keeps it for the
  // length of the test.
  auto control = context()->control.lock();
  {
    auto guard = control->lock();
    // Set by hand to have a known port in the expected line. The block lets the guard go before
    // the calls below.
    guard->port = 48123;
  }
  const std::string token = control->settings().token;
  auto app = add("Shop");
  serve(app.id);
  // Made as the velmocli command; the same name asked for by an agent over MCP is an unknown tool,
  // as the tool call cases show.
  auto got = outcome("mcp_command", Value::object(), Who::Command);
  ASSERT_FALSE(got.failed) << vc::json::dump(got.value);
  // The command is the result's one member.
  ASSERT_EQ(got.value.size(), 1u);
  const std::string line = got.value["command"].get<std::string>();
  EXPECT_EQ(line,
            "claude mcp add --transport http --scope user velmo http://127.0.0.1:48123/mcp "
            "--header \"Authorization: Bearer " +
                token + "\"");
  EXPECT_TRUE(control->settings().mcp);
  // Saved: the file says so too.
  auto saved = control::Control::load(dir_.path() / "data");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE((*saved)->settings().mcp);
  EXPECT_EQ((*saved)->settings().port, 48123);
  // Again: the same line.
  EXPECT_EQ(outcome("mcp_command", Value::object(), Who::Command).value["command"], line);

  // The token is in the result, as Claude Code's registration needs it, but
  // never in a run log: even a call that names the app logs no result.
  auto named = outcome("mcp_command", args({{"app", app.id}}), Who::Command);
  EXPECT_EQ(named.value["command"], line);
  auto log = call_log(app.id);
  // Just the call that names the app leaves an entry in its log; the two before it named none.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["message"], "the velmocli command called mcp_command");
  // The whole log is searched as text, so the token would be found in whichever member it stood.
  EXPECT_EQ(vc::json::dump(log).find(token), std::string::npos);
}

TEST_F(AnswerTest, McpCommandRefusesWithTheSavesTextWhenTheFileCantBeWritten) {
  auto control = context()->control.lock();
  // The switch has to be off to begin with, or the checks at the end would prove nothing.
  ASSERT_FALSE(control->settings().mcp);
  // Root writes anywhere: a folder in the way of the file's temporary name
  // is what stops the save.
  const fs::path partial = control->path().string() + ".partial";
  fs::create_directories(partial / "inside");
  // A save made directly fails for the same reason and gives the text that the tool's refusal has
  // to repeat.
  auto expected = control->save();
  ASSERT_FALSE(expected);
  auto got = outcome("mcp_command", Value::object(), Who::Command);
  EXPECT_EQ(got, (Outcome{Value::object({{"error", expected.error()}}), true}));
  EXPECT_NE(expected.error().find(": "), std::string::npos);
  // The registration line holds the token and would look usable, so a failed call must not carry
  // it.
  EXPECT_EQ(got.value.dump().find("claude mcp"), std::string::npos);
  // The switch stays on in memory; the file keeps what it had.
  EXPECT_TRUE(control->settings().mcp);
  // The obstacle goes before the file is read again, so the load sees just what earlier saves
  // left.
  fs::remove_all(partial);
  auto saved = control::Control::load(dir_.path() / "data");
  ASSERT_TRUE(saved);
  EXPECT_FALSE((*saved)->settings().mcp);
}

}  // namespace
}  // namespace api::mcp::testing
