// The script and template tools on real app files: the two shapes of a
// listed script, one script with its source, and the files written under
// templates/: names, the `content`/`file` choice, the agent's files read
// bounded (a FIFO, a folder, the size limit, bytes that aren't what the
// name says) and the templates' problems of the whole-app check.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "api/tools/scripts.hpp"
#include "tools_fixture.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/text.hpp"

namespace api::tools {
namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using testing::ToolsFixture;
using vc::json::Value;

constexpr const char* png_signature = "\x89PNG\r\n\x1a\n";

class Scripts : public ToolsFixture {
 protected:
  static std::string png(std::size_t size) {
    std::string bytes(png_signature);
    bytes.resize(size, '\0');
    return bytes;
  }
  Value written(const local::LocalApp& app, Value arguments) {
    arguments["app"] = app.id;
    return answered("write_template", arguments).value;
  }
  std::string refused(const local::LocalApp& app, Value arguments) {
    arguments["app"] = app.id;
    return refusal("write_template", arguments);
  }
};

TEST_F(Scripts, EveryScriptIsListedInOneOfTwoShapes) {
  auto app = deals();
  auto store = store_of(app);
  auto document = *vc::json::parse(testing::deals_model);
  document["scripts"] = *vc::json::parse(R"({
    "flow": {"trigger": {"type": "button"}, "description": "Counts",
             "steps": [{"list": {"table": "deals"}}, {"no such step": 1}], "services": ["mail"]},
    "legacy": {"file": "scripts/legacy.py", "trigger": "odd", "runAs": 3},
    "gone": {"file": "scripts/gone.py"},
    "both": {"steps": [], "file": "scripts/legacy.py"},
    "odd": {"steps": {"list": {}}, "file": 7},
    "nulled": null
  })");
  put(*store, "app.json", document.dump(2));
  put(*store, "scripts/legacy.py", "print('hi')\n");
  auto got = answered("list_scripts", args({{"app", app.id}}));
  EXPECT_FALSE(got.failed);
  const Value expected = *vc::json::parse(R"({"scripts": [
    {"name": "flow", "steps": 2, "trigger": {"type": "button"}, "runAs": null,
     "description": "Counts", "services": ["mail"],
     "touches": {"reads": ["deals"], "writes": [], "hosts": [], "computedHosts": false,
                 "services": []}},
    {"name": "legacy", "file": "scripts/legacy.py", "trigger": "odd", "runAs": 3,
     "description": null, "exists": true},
    {"name": "gone", "file": "scripts/gone.py", "trigger": null, "runAs": null,
     "description": null, "exists": false},
    {"name": "both", "steps": 0, "trigger": null, "runAs": null, "description": null,
     "services": null,
     "touches": {"reads": [], "writes": [], "hosts": [], "computedHosts": false, "services": []}},
    {"name": "odd", "file": "", "trigger": null, "runAs": null, "description": null,
     "exists": false},
    {"name": "nulled", "file": "", "trigger": null, "runAs": null, "description": null,
     "exists": false}
  ]})");
  EXPECT_EQ(got.value, expected) << got.value.dump(2);

  // One script: a text `file` decides, even beside steps.
  auto one = answered("get_script", args({{"app", app.id}, {"name", "both"}}));
  EXPECT_EQ(keys(one.value), (std::vector<std::string>{"name", "declared", "source", "python"}));
  EXPECT_EQ(one.value["source"], "print('hi')\n");
  EXPECT_EQ(one.value["python"],
            "an app made before flows: rewrite it as a flow, its `steps` in the model, and remove "
            "its `file`");
  one = answered("get_script", args({{"app", app.id}, {"name", "flow"}}));
  EXPECT_EQ(keys(one.value), (std::vector<std::string>{"name", "declared"}));
  EXPECT_EQ(one.value["declared"], document["scripts"]["flow"]);
  EXPECT_EQ(refusal("get_script", args({{"app", app.id}, {"name", "gone"}})),
            "scripts/gone.py: not in the app");
  for (const char* name : {"nulled", "nobody", ""}) {
    EXPECT_EQ(refusal("get_script", args({{"app", app.id}, {"name", name}})),
              "no script `" + std::string(name) + "` in the model");
  }
  EXPECT_EQ(refusal("get_script", args({{"app", app.id}})), "name is required, as a string");

  // No scripts, or scripts that aren't an object.
  for (const char* scripts : {"null", "[]", "\"x\""}) {
    document["scripts"] = *vc::json::parse(scripts);
    put(*store, "app.json", document.dump(2));
    EXPECT_EQ(answered("list_scripts", args({{"app", app.id}})).value,
              *vc::json::parse(R"({"scripts": []})"))
        << scripts;
  }
}

TEST_F(Scripts, TemplateNames) {
  auto app = deals();
  const struct {
    const char* name;
    const char* path;  // null: refused with the bad-name sentence for `rest`
    const char* rest;
  } cases[] = {
      {"templates/templates/a.typ", "templates/a.typ", nullptr},
      {"templates/templates/a.sample.json", "templates/a.sample.json", nullptr},
      {"b.sample.json", "templates/b.sample.json", nullptr},
      {"deep/c.sample.json", "templates/deep/c.sample.json", nullptr},
      {"templates/", nullptr, ""},
      {"", nullptr, ""},
      {".hidden.typ", nullptr, ".hidden.typ"},
      {"a/../b.typ", nullptr, "a/../b.typ"},
      {"templates/.x/a.typ", nullptr, ".x/a.typ"},
  };
  for (const auto& c : cases) {
    const Value arguments = args({{"name", c.name}, {"content", "{}"}});
    if (c.path) {
      EXPECT_EQ(written(app, arguments)["written"], c.path) << c.name;
      EXPECT_EQ(*store_of(app)->definition_file(c.path).value(), "{}");
    } else {
      EXPECT_EQ(refused(app, arguments),
                std::string(c.rest) + ": not a file's name in templates/, such as `quote.typ`")
          << c.name;
    }
  }
  EXPECT_EQ(refused(app, args({{"content", "x"}})), "name is required, as a string");

  // No file of an app is named with a control character: the name is
  // quoted in the refusal, its NUL or escape code written out.
  using namespace std::literals;
  const std::pair<std::string, std::string> controls[] = {
      {"a\0.typ"s, R"("a\0.typ")"},
      {"templates/a\n.typ", R"("a\n.typ")"},
      {"\x1b[31m.typ", R"("\u{1b}[31m.typ")"},
      {"a\x7f.typ", R"("a\u{7f}.typ")"},
      {"a\xc2\x85.typ", "\"a\xc2\x85.typ\""},
  };
  for (const auto& [name, quoted] : controls) {
    EXPECT_EQ(refused(app, args({{"name", name}, {"content", "{}"}})),
              quoted + ": not a file's name in templates/, such as `quote.typ`")
        << quoted;
  }
  auto files = store_of(app)->definition();
  ASSERT_TRUE(files);
  for (const auto& [path, text] : files->files) {
    EXPECT_EQ(vc::text::quoted(path), "\"" + path + "\"");
  }
}

TEST_F(Scripts, ContentForTextAndFileForImagesAndFonts) {
  auto app = deals();
  const fs::path logo = given_file("logo.png", png(100));
  const std::string choose =
      ": `content` for a template or its sample, `file` for an image or a font (png, jpg, jpeg, "
      "gif, webp, ttf, otf, ttc)";
  const struct {
    const char* name;
    Value content;
    Value file;
  } wrong[] = {
      {"LOGO.PNG", "text", Value()},      // text for an image
      {"q.typ", Value(), logo.string()},  // a file for a template
      {"logo.png", "x", logo.string()},   // both
      {"logo.png", Value(), Value()},     // neither
      {"logo.png", 5, 7},                 // no texts: neither
  };
  for (const auto& w : wrong) {
    Value arguments = args({{"name", w.name}});
    if (!w.content.is_null()) arguments["content"] = w.content;
    if (!w.file.is_null()) arguments["file"] = w.file;
    EXPECT_EQ(refused(app, arguments), "templates/" + std::string(w.name) + choose) << w.name;
  }
  // The extension's case doesn't matter; the bytes are kept as Base64.
  auto got = written(app, args({{"name", "LOGO.PNG"}, {"file", logo.string()}}));
  EXPECT_EQ(got["written"], "templates/LOGO.PNG");
  EXPECT_EQ(*store_of(app)->definition_file("templates/LOGO.PNG").value(),
            vc::base64::encode(png(100)));
}

TEST_F(Scripts, TheAgentsFileIsReadBoundedAndMustBeWhatItsNameSays) {
  auto app = deals();
  const fs::path exact = given_file("exact.png", png(template_file_cap));
  const fs::path over = given_file("over.png", png(template_file_cap + 1));
  const fs::path key = given_file("id_rsa.png", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n");
  const fs::path font = given_file("f.ttc", std::string("ttcf") + std::string(60, '\0'));
  const fs::path text_font = given_file("f.ttf", "hello");
  const fs::path gif = given_file("a.gif", "GIF89a....");
  const fs::path webp = given_file("a.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
  const fs::path jpeg = given_file("a.jpg", "\xff\xd8\xff\xe0rest");
  const fs::path fifo = dir_.path() / "given" / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir_.path() / "given" / "folder.png";
  fs::create_directories(folder);
  const fs::path link = dir_.path() / "given" / "link.png";
  fs::create_symlink(exact, link);
  const fs::path missing = dir_.path() / "given" / "missing.png";

  const struct {
    const char* name;
    std::string file;
    std::string refusal;  // empty: written
  } cases[] = {
      {"exact.png", exact.string(), ""},
      {"over.png", over.string(), over.string() + " is larger than 2 MB"},
      {"key.png", key.string(), key.string() + ": not a .png file"},
      {"f.ttc", font.string(), ""},
      {"f.ttf", text_font.string(), text_font.string() + ": not a .ttf file"},
      {"a.gif", gif.string(), ""},
      {"a.webp", webp.string(), ""},
      {"a.jpeg", jpeg.string(), ""},
      {"a.jpg", gif.string(), gif.string() + ": not a .jpg file"},
      {"pipe.png", fifo.string(), fifo.string() + ": not a file"},
      {"folder.png", folder.string(), folder.string() + ": not a file"},
      {"link.png", link.string(), ""},
      {"missing.png", missing.string(), missing.string() + ": No such file or directory"},
      {"cut.png", exact.string() + std::string(1, '\0') + "x",
       exact.string() + std::string(1, '\0') + "x: Invalid argument"},
      {"rel.png", "given/exact.png",
       "`file` is the absolute path of a file on this computer, such as `/Users/me/logo.png`"},
  };
  for (const auto& c : cases) {
    const Value arguments = args({{"name", c.name}, {"file", c.file}});
    if (c.refusal.empty()) {
      EXPECT_EQ(written(app, arguments)["written"], "templates/" + std::string(c.name));
    } else {
      EXPECT_EQ(refused(app, arguments), c.refusal) << c.name;
      EXPECT_FALSE(store_of(app)->definition_file("templates/" + std::string(c.name)).value())
          << c.name;
    }
  }
  EXPECT_EQ(store_of(app)->definition_file("templates/exact.png").value()->size(),
            vc::base64::encode(png(template_file_cap)).size());
}

TEST_F(Scripts, OnlyTheTemplatesProblemsAreAnsweredAndAnErrorFails) {
  auto app = deals();
  const fs::path logo = given_file("logo.png", png(64));
  const fs::path bad_font = given_file("bad.otf", std::string("OTTO") + std::string(40, 'x'));
  auto first = written(app, args({{"name", "logo.png"}, {"file", logo.string()}}));
  EXPECT_EQ(first["problems"], Value::array());
  auto got = answered("write_template",
                      args({{"app", app.id}, {"name", "bad.otf"}, {"file", bad_font.string()}}));
  EXPECT_TRUE(got.failed);
  ASSERT_EQ(got.value["problems"].size(), 1u) << got.value;
  EXPECT_EQ(got.value["problems"][0]["file"], "templates/bad.otf");
  EXPECT_EQ(got.value["problems"][0]["severity"], "error");
  // Another file's error still fails the answer; app.json's problems never
  // show, even when the check finds them.
  auto document = *vc::json::parse(testing::deals_model);
  document["access"]["signedIn"] = "nobody-has-this-role";
  put(*store_of(app), "app.json", document.dump(2));
  got = answered("write_template",
                 args({{"app", app.id}, {"name", "q.sample.json"}, {"content", "{}"}}));
  EXPECT_TRUE(got.failed);
  for (const auto& p : got.value["problems"]) {
    EXPECT_TRUE(p["file"].get<std::string>().starts_with("templates/")) << p;
  }
  EXPECT_EQ(got.value["problems"].size(), 1u) << got.value;
  // A template that doesn't parse is an error of its own file.
  got = answered("write_template",
                 args({{"app", app.id}, {"name", "broken.typ"}, {"content", "#let x = (\n"}}));
  EXPECT_TRUE(got.failed);
  std::vector<std::string> files;
  for (const auto& p : got.value["problems"]) files.push_back(p["file"].get<std::string>());
  EXPECT_EQ(files, (std::vector<std::string>{"templates/bad.otf", "templates/broken.typ"}))
      << got.value;
}

}  // namespace
}  // namespace api::tools
