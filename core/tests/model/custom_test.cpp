#include "velmo_core/model/custom.hpp"

#include "velmo_core/model/model.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace velmo_core::model::custom {
namespace {

using json::Value;

TEST(CustomFindBlock, DepthFirstABlockBeforeWhatItHolds) {
  const Value body = Value::parse(R"([
    {"id": "intro", "type": "text"},
    {"id": "same", "which": "outer", "children": [{"id": "same", "which": "inner"}]},
    {"id": "section", "children": [{"id": "dup", "which": "children"}],
     "tabs": [{"id": "tab1", "children": [{"id": "tabbed"}, {"id": "dup", "which": "tab"}]},
              {"id": "tab2", "children": "not a list"}, 3,
              {"id": "tab3", "children": [{"id": "late-tab"}]}]},
    {"id": "dup", "which": "later"},
    {"id": 5, "children": [{"id": "under-a-number"}]},
    {"tabs": {"children": [{"id": "tabs-not-a-list"}]}},
    "not a block"
  ])");
  const std::pair<const char*, const char*> cases[] = {
      // id, the found block's "which" or "id" member (nullptr: none)
      {"intro", "intro"},
      {"same", "outer"},
      {"dup", "children"},
      {"tabbed", "tabbed"},
      {"late-tab", "late-tab"},
      {"under-a-number", "under-a-number"},
      {"tab1", nullptr},
      {"INTRO", nullptr},
      {"5", nullptr},
      {"tabs-not-a-list", nullptr},
      {"", nullptr},
  };
  for (const auto& [id, expected] : cases) {
    const Value* found = find_block(body, id);
    if (!expected) {
      EXPECT_EQ(found, nullptr) << id;
      continue;
    }
    ASSERT_NE(found, nullptr) << id;
    const char* key = found->contains("which") ? "which" : "id";
    EXPECT_EQ(found->at(key), expected) << id;
  }
  // The answer points into the blocks it was given.
  EXPECT_EQ(find_block(body, "intro"), &body[0]);
  EXPECT_EQ(find_block(Value::parse(R"({"id": "x"})"), "x"), nullptr);
}

TEST(CustomFindBlock, ThroughTheScreensInTheirOrder) {
  Model model;
  Screen home;
  home.title = "Home";
  home.body = Value::parse(R"([
    {"id": "intro", "type": "text"},
    {"id": "pages", "type": "tabs",
     "tabs": [{"id": "t1", "label": "One", "children": [{"id": "chart", "which": "home"}]}]}
  ])")
                  .get<std::vector<Value>>();
  Screen other;
  other.title = "Other";
  other.body = Value::parse(R"([{"id": "chart", "which": "other"}, {"id": "widget"}])")
                   .get<std::vector<Value>>();
  model.screens.add("home", home);
  model.screens.add("other", other);

  const Value* chart = find_block(model, "chart");
  ASSERT_NE(chart, nullptr);
  EXPECT_EQ(chart->at("which"), "home");
  EXPECT_EQ(find_block(model, "widget"), &model.screens.find("other")->body[1]);
  EXPECT_EQ(find_block(model, "t1"), nullptr);
  EXPECT_EQ(find_block(model, "missing"), nullptr);
  EXPECT_EQ(find_block(Model{}, "intro"), nullptr);
}

TEST(CustomHosts, ApprovedHostsInTheBlocksOrder) {
  const Value block = Value::parse(R"({"allowedHosts": [
    "deep.api.example.com", 3, "cdn.other.org", "example.com", "API.Example.com",
    "x; connect-src *; y.example.com", "unlisted.net", null]})");
  const std::vector<std::string> allowed{"*.Example.COM", "CDN.other.org"};
  EXPECT_EQ(hosts(block, allowed),
            (std::vector<std::string>{"deep.api.example.com", "cdn.other.org", "API.Example.com"}));
  EXPECT_TRUE(hosts(block, {}).empty());
  EXPECT_TRUE(hosts(Value::parse(R"({"allowedHosts": "a.com"})"), allowed).empty());
  EXPECT_TRUE(hosts(Value::parse("{}"), allowed).empty());
  const std::vector<std::string> bare{"example.com", "*"};
  EXPECT_EQ(hosts(block, bare), (std::vector<std::string>{"example.com"}));
}

TEST(CustomHttpsHost, TheHostAloneOrNone) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://user:secret@Api.Example.com:8443/path/a.js?q=1#top", "Api.Example.com"},
      {"  https://cdn.example.com/a.js\n", "cdn.example.com"},
      {"https://a@b@c.example.com/x", "c.example.com"},
      {"https://c.example.com/p@q", "c.example.com"},
      {"https://c.example.com?x=@y", "c.example.com"},
      {"https://c.example.com#f", "c.example.com"},
      {"https://c.example.com:", "c.example.com"},
      {"https://c.example.com", "c.example.com"},
      {"http://c.example.com/a.js", std::nullopt},
      {"//c.example.com/a.js", std::nullopt},
      {"HTTPS://c.example.com/a.js", std::nullopt},
      {"https:///a.js", std::nullopt},
      {"https://", std::nullopt},
      {"https://user@/a.js", std::nullopt},
      {"https://:443/a.js", std::nullopt},
      {"a.js", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, host] : cases) EXPECT_EQ(https_host(text), host) << text;
}

TEST(CustomScriptSources, EverySrcInDocumentOrder) {
  using List = std::vector<std::string>;
  const std::pair<const char*, List> cases[] = {
      {"<SCRIPT SRC='https://CDN.example.com/A.js'></SCRIPT>", {"https://CDN.example.com/A.js"}},
      {R"(<script data-src="a.js"></script>)", {}},
      {"<script src=https://a.example.com/x.js defer></script>", {"https://a.example.com/x.js"}},
      {R"(<script>let a = 1</script><p>src="no.js"</p><script type="module" src="b.js"></script>)",
       {"b.js"}},
      {R"(<script src = "a.js" src="b.js"></script>)", {"a.js"}},
      {R"(<script srcdoc src="c.js"></script>)", {"c.js"}},
      {R"(<script/src="d.js"></script>)", {"d.js"}},
      {"<script\n\tsrc=\"e.js\"></script>", {"e.js"}},
      {R"(<script src="f>g.js"></script>)", {"f"}},
      {R"(<script src="open.js)", {"open.js"}},
      {R"(<script src=></script>)", {""}},
      {R"(<script src></script><script src="h.js"></script>)", {"h.js"}},
      {R"(<script src="1.js"></script><div><Script Src="2.js"></script></div>)", {"1.js", "2.js"}},
      {"no scripts here", {}},
  };
  for (const auto& [html, sources] : cases) EXPECT_EQ(script_sources(html), sources) << html;
}

TEST(CustomCheckScripts, OneMessagePerRefusedSource) {
  const std::string html =
      R"(<script src="https://CDN.example.com/ok.js"></script>)"
      R"(<script src="http://cdn.example.com/plain.js"></script>)"
      R"(<script src="https://other.example.org/x.js"></script><script>inline()</script>)";
  const std::vector<std::string> allowed{"cdn.example.com"};
  EXPECT_EQ(check_scripts(html, allowed),
            (std::vector<std::string>{
                "`<script src=\"http://cdn.example.com/plain.js\">`: a component's scripts are its "
                "`js`, or come from an `https://` address of its `allowedHosts`",
                "`<script src=\"https://other.example.org/x.js\">`: add `other.example.org` to the "
                "block's `allowedHosts` (and have the app's admin approve it), or put the code in "
                "`js`"}));
  EXPECT_EQ(check_scripts(R"(<script src="https://cdn.example.com/a.js"></script>)", {}).size(),
            1u);
  EXPECT_TRUE(check_scripts("<p>no scripts</p>", {}).empty());
}

TEST(CustomPolicy, SourceDirectivesAdmitExactlyTheHosts) {
  EXPECT_EQ(policy({}),
            "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src "
            "'unsafe-inline'; img-src data: blob:; font-src data:; media-src data: blob:; "
            "connect-src 'none'; form-action 'none'; base-uri 'none'; frame-ancestors 'self'");
  const std::vector<std::string> two{"api.example.com", "cdn.example.org"};
  const std::string h = " https://api.example.com https://cdn.example.org";
  EXPECT_EQ(policy(two), "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'" +
                             h + "; style-src 'unsafe-inline'" + h + "; img-src data: blob:" + h +
                             "; font-src data:" + h + "; media-src data: blob:" + h +
                             "; connect-src" + h +
                             "; form-action 'none'; base-uri 'none'; frame-ancestors 'self'");
  // A host text that could close a directive never reaches the policy.
  const std::vector<std::string> hostile{"x.example.com; connect-src *", "a b", ""};
  EXPECT_EQ(policy(hostile), policy({}));
}

TEST(CustomPage, TheBlocksTextsInTheirPlaces) {
  const Value block = Value::parse(
      R"json({"type": "custom", "html": "<p id=\"n\">Hi</p>", "css": "p { color: red }",
          "js": "velmo.resize(10)", "height": 300})json");
  const std::string expected =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><style>html, body { margin: 0; font-family: "
      "var(--vs-font, system-ui, sans-serif); color: var(--vs-text, #0f172a); background: "
      "transparent; }</style><style>p { color: red }</style><script>" +
      std::string(bridge()) +
      "</script></head><body><p id=\"n\">Hi</p><script "
      "type=\"module\">velmo.resize(10)</script></body></html>\n";
  EXPECT_EQ(page(block), expected);
  EXPECT_EQ(bridge().find("</script"), std::string_view::npos);

  const std::string automatic = page(Value::parse(R"({"height": "auto", "html": 5, "css": null})"));
  EXPECT_TRUE(automatic.starts_with("<!doctype html>\n<html data-height=\"auto\"><head>"));
  EXPECT_NE(automatic.find("<style></style><script>"), std::string::npos);
  EXPECT_TRUE(automatic.ends_with("<body><script type=\"module\"></script></body></html>\n"));
}

TEST(CustomPage, EndTagsInCssAndJsAreEscaped) {
  struct Case {
    const char* css;
    const char* js;
    const char* css_out;
    const char* js_out;
  };
  const Case cases[] = {
      {"a::after { content: '</style>' }", "x = '</script>'", "a::after { content: '<\\/style>' }",
       "x = '<\\/script>'"},
      // The HTML parser ends these elements whatever the case of the tag.
      {"/* </STYLE> </Style */", "s = '</SCRIPT>' + '</Script'", "/* <\\/STYLE> <\\/Style */",
       "s = '<\\/SCRIPT>' + '<\\/Script'"},
      {"/* </script> */", "t = '</style>'", "/* </script> */", "t = '</style>'"},
      {"</style</style", "</script</script", "<\\/style<\\/style", "<\\/script<\\/script"},
      {"< /style", "<\\/script", "< /style", "<\\/script"},
  };
  for (const Case& c : cases) {
    Value block = Value::object();
    block["html"] = "<i>keep </script> as is</i>";
    block["css"] = c.css;
    block["js"] = c.js;
    const std::string text = page(block);
    EXPECT_NE(text.find(std::string("<style>") + c.css_out + "</style><script>"), std::string::npos)
        << c.css;
    EXPECT_NE(text.find(std::string("<body><i>keep </script> as is</i><script type=\"module\">") +
                        c.js_out + "</script></body>"),
              std::string::npos)
        << c.js;
  }
}

// The path of a program on PATH, or empty.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

TEST(CustomBridge, SpeaksTheMessageProtocolInNode) {
  const std::string node = find_program("node");
  if (node.empty()) GTEST_SKIP() << "node is not on PATH: the bridge script was not run";

  char dir_template[] = "/tmp/velmo-bridge-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  const std::filesystem::path script = dir / "bridge.js";
  const std::filesystem::path output = dir / "output.txt";
  std::ofstream(script) << bridge();

  // The page carries the very script that is tested.
  EXPECT_NE(page(Value::object()).find("<script>" + std::string(bridge()) + "</script></head>"),
            std::string::npos);

  const std::string runner = std::string(VELMO_SOURCE_DIR) + "/core/tests/model/custom_bridge.mjs";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> args{node, runner, script.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << "could not start " << node;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  std::stringstream text;
  text << std::ifstream(output).rdbuf();
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status)) << text.str();
  EXPECT_EQ(WEXITSTATUS(status), 0) << text.str();
  EXPECT_NE(text.str().find("bridge protocol: all checks passed (8)"), std::string::npos)
      << text.str();
}

}  // namespace
}  // namespace velmo_core::model::custom
