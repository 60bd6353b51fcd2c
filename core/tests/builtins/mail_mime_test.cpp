/*
 * Builds messages with Mail::mime and reads them back with two independent parsers, GMime in this
 * process and Python's email package in a child. full() supplies one mail that uses every kind of
 * field, and both readers must find the same addresses, subject, parts and file bytes in it. The
 * Parsed struct owns the GMime message, and type_of() and decoded() read the parts that message
 * holds, so it has to stay alive while they are used. The remaining tests cover the shape of the
 * body, the refusals with their exact messages, and the parameters of a media type.
 */
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "store/temp.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/builtins/mail.hpp"
#include "velmo_core/json/value.hpp"

namespace velmo_core::builtins::mail {
namespace {

// 40 rounds of 256 values are 10,240 bytes, with NUL, CR, LF and bytes above 0x7F among them. An
// attachment that was cut at a NUL or had its line ends changed would not compare equal.
std::string every_byte() {
  std::string out;
  for (int round = 0; round < 40; ++round) {
    for (int b = 0; b < 256; ++b) out += static_cast<char>(b);
  }
  return out;
}

// The values are picked for what can go wrong: names and a subject outside ASCII, a comma inside a
// quoted name, which must not split the address in two, and a text that mixes LF with CRLF.
Mail full() {
  Mail m;
  m.to = {"Zoë Ünal <zoe@example.org>", "bob@example.org"};
  m.cc = {"\"Lee, Ann\" <ann@example.org>"};
  m.bcc = {"hidden@example.org"};
  m.reply_to = "Desk <desk@example.org>";
  m.subject = "Rechnung für Jürgen — März 2026";
  m.text = "Guten Tag,\nanbei die Rechnung.\r\nFrom here on, a long line: " + std::string(300, 'x');
  m.html = "<p>Guten Tag, <b>Jürgen</b></p>\n";
  m.attachments = {
      Attached{"Rechnung März.pdf", "application/pdf", base64::encode(every_byte())},
      Attached{"data.csv", "text/csv", base64::encode("a,b\n1,2\n")},
  };
  return m;
}

// Parses the bytes and holds the one reference to the message until the end of its scope. Parts
// taken from the message are borrowed: they are not released by the tests and end with it.
struct Parsed {
  explicit Parsed(const std::string& bytes) {
    g_mime_init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    message = g_mime_parser_construct_message(parser, nullptr);
    // The parser and the stream are needed just for this one call, so their references are given
    // back here, and the message is kept.
    g_object_unref(parser);
    g_object_unref(stream);
  }
  ~Parsed() {
    // The parser may have produced no message, and g_object_unref takes no null pointer.
    if (message) g_object_unref(message);
  }
  std::string header(const char* name) const {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(message), name);
    // A missing header and an empty one both read as "", so a test that expects "" accepts either.
    return v ? v : "";
  }
  std::string addresses(GMimeAddressType type) const {
    // FALSE asks for the addresses in readable form: names come back as UTF-8, not as encoded
    // words. The string is allocated for the caller, so it is copied and then freed.
    char* s = internet_address_list_to_string(g_mime_message_get_addresses(message, type), nullptr,
                                              FALSE);
    std::string out = s ? s : "";
    g_free(s);
    return out;
  }
  GMimeMessage* message = nullptr;
};

// Gives the type and subtype without parameters: a part of text/plain; charset=utf-8 reads as
// text/plain. Parameters are asked for separately.
std::string type_of(GMimeObject* o) {
  char* s = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(o));
  std::string out = s;
  g_free(s);
  return out;
}

// Takes a leaf part, not a multipart. Writing the wrapper to a stream undoes the transfer
// encoding, so the result is the content as a recipient would get it.
std::string decoded(GMimeObject* o) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(o));
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  // The byte array belongs to the memory stream, so it is copied before the stream is released.
  // The length is passed along because the content may hold NUL bytes.
  std::string s(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(out);
  return s;
}

// Checks the raw bytes first and then what GMime makes of them, since a lenient parser could read
// a message that breaks the line rules.
TEST(MailMime, ReadsBackWithGMime) {
  const Mail m = full();
  auto built = m.mime("Shop Ünïcode <shop@example.org>");
  ASSERT_TRUE(built.ok()) << built.error().message;
  const std::string& bytes = *built;

  // Lines end in CRLF, none is longer than RFC 5322 allows, and the blind
  // copy is nowhere in the text.
  for (std::size_t i = 0, line = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ASSERT_TRUE(i > 0 && bytes[i - 1] == '\r') << "a bare LF at byte " << i;
      line = 0;
    } else {
      // The count starts again at LF, so it includes the CR: 998 characters of text and the CR
      // make 999.
      ASSERT_LE(++line, 999u) << "byte " << i;
    }
  }
  EXPECT_EQ(bytes.find("hidden@example.org"), std::string::npos);
  EXPECT_EQ(bytes.find("Bcc"), std::string::npos);
  // Read as unsigned char, because a byte such as 0xC3 in a signed char is negative and would pass
  // as less than 0x80.
  for (unsigned char c : bytes) ASSERT_LT(c, 0x80) << "the message is 7-bit";

  Parsed p(bytes);
  ASSERT_NE(p.message, nullptr);
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_FROM), "Shop Ünïcode <shop@example.org>");
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_TO), "Zoë Ünal <zoe@example.org>, bob@example.org");
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_CC), "\"Lee, Ann\" <ann@example.org>");
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_REPLY_TO), "Desk <desk@example.org>");
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_BCC), "");
  EXPECT_EQ(g_mime_message_get_subject(p.message), m.subject);

  GMimeObject* root = g_mime_message_get_mime_part(p.message);
  // Each type is asserted before the object is cast to a multipart, so a wrong shape ends the test
  // here and not in a bad cast.
  ASSERT_EQ(type_of(root), "multipart/mixed");
  GMimeMultipart* mixed = GMIME_MULTIPART(root);
  // The two bodies together are one part, and the two attachments are the others.
  ASSERT_EQ(g_mime_multipart_get_count(mixed), 3);
  GMimeObject* alternative = g_mime_multipart_get_part(mixed, 0);
  ASSERT_EQ(type_of(alternative), "multipart/alternative");
  ASSERT_EQ(g_mime_multipart_get_count(GMIME_MULTIPART(alternative)), 2);
  // Plain text comes before HTML: in multipart/alternative the later part is the preferred one.
  GMimeObject* plain = g_mime_multipart_get_part(GMIME_MULTIPART(alternative), 0);
  GMimeObject* rich = g_mime_multipart_get_part(GMIME_MULTIPART(alternative), 1);
  EXPECT_EQ(type_of(plain), "text/plain");
  EXPECT_EQ(type_of(rich), "text/html");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(plain, "charset"), "utf-8");
  // The text went in with one LF and one CRLF, and both come out as CRLF. No line end is added
  // after the last line.
  EXPECT_EQ(decoded(plain), "Guten Tag,\r\nanbei die Rechnung.\r\nFrom here on, a long line: " +
                                std::string(300, 'x'));
  EXPECT_EQ(decoded(rich), "<p>Guten Tag, <b>Jürgen</b></p>\r\n");

  const std::vector<std::pair<std::string, std::string>> files = {
      {"Rechnung März.pdf", every_byte()}, {"data.csv", "a,b\n1,2\n"}};
  const std::vector<std::string> types = {"application/pdf", "text/csv"};
  for (int i = 0; i < 2; ++i) {
    // Part 0 holds the bodies, so file i is part i + 1. Unlike the bodies, data.csv keeps its bare
    // LFs: an attachment's bytes are not to be touched.
    GMimeObject* part = g_mime_multipart_get_part(mixed, i + 1);
    EXPECT_EQ(type_of(part), types[i]);
    EXPECT_STREQ(g_mime_object_get_disposition(part), "attachment");
    EXPECT_EQ(g_mime_part_get_filename(GMIME_PART(part)), files[i].first);
    EXPECT_EQ(decoded(part), files[i].second) << files[i].first;
  }
}

// Python's `email` package as a second reader, in a child process.
TEST(MailMime, ReadsBackWithPythonsEmail) {
  velmo_test::TempDir dir;
  const Mail m = full();
  auto built = m.mime("shop@example.org");
  ASSERT_TRUE(built.ok()) << built.error().message;
  const std::string path = dir.file("message.eml");
  {
    // Written in binary and closed before the child starts, so that Python finds the whole message
    // in the file.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(built->data(), 1, built->size(), f);
    std::fclose(f);
  }
  // Contents are passed back as Base64, since JSON can't carry arbitrary bytes. walk() goes depth
  // first and lists the containers too, which gives six entries: mixed, alternative, plain, HTML
  // and the two files.
  const std::string script = R"(
import base64, email, email.policy, json, sys
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
parts = []
for p in m.walk():
    entry = {'type': p.get_content_type()}
    if not p.is_multipart():
        entry['file'] = p.get_filename()
        entry['data'] = base64.b64encode(p.get_payload(decode=True)).decode()
    parts.append(entry)
print(json.dumps({'from': str(m['From']), 'to': str(m['To']), 'cc': str(m['Cc']),
                  'replyTo': str(m['Reply-To']), 'subject': str(m['Subject']),
                  'bcc': m['Bcc'] is not None, 'defects': len(m.defects), 'parts': parts}))
)";
  const std::string script_path = dir.file("read.py");
  {
    std::FILE* f = std::fopen(script_path.c_str(), "wb");
    std::fwrite(script.data(), 1, script.size(), f);
    std::fclose(f);
  }
  std::FILE* child = popen(("python3 " + script_path + " " + path).c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string out;
  char buffer[4096];
  // Reads until the child closes its output. pclose afterwards waits for the child, and its status
  // is checked before the text is parsed, so a script that failed is reported with whatever it
  // printed.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, child)) > 0;) out.append(buffer, n);
  ASSERT_EQ(pclose(child), 0) << out;
  const json::Value got = json::Value::parse(out);
  EXPECT_EQ(got["from"], "shop@example.org");
  EXPECT_EQ(got["to"], "Zoë Ünal <zoe@example.org>, bob@example.org");
  EXPECT_EQ(got["cc"], "\"Lee, Ann\" <ann@example.org>");
  EXPECT_EQ(got["replyTo"], "Desk <desk@example.org>");
  EXPECT_EQ(got["subject"], m.subject);
  EXPECT_EQ(got["bcc"], false);
  EXPECT_EQ(got["defects"], 0);
  const json::Value& parts = got["parts"];
  ASSERT_EQ(parts.size(), 6u) << out;
  EXPECT_EQ(parts[0]["type"], "multipart/mixed");
  EXPECT_EQ(parts[1]["type"], "multipart/alternative");
  EXPECT_EQ(parts[2]["type"], "text/plain");
  EXPECT_EQ(parts[3]["type"], "text/html");
  EXPECT_EQ(parts[4]["type"], "application/pdf");
  EXPECT_EQ(parts[4]["file"], "Rechnung März.pdf");
  // Python encodes the decoded bytes again with the same standard alphabet and padding, so equal
  // text here means equal file content.
  EXPECT_EQ(parts[4]["data"], m.attachments[0].data);
  EXPECT_EQ(parts[5]["file"], "data.csv");
  EXPECT_EQ(parts[5]["data"], m.attachments[1].data);
}

// The outer part is multipart/mixed even for a single body without attachments. The alternative
// container appears when there is both a text and an HTML.
TEST(MailMime, ShapesTheBodyByWhatTheMessageHas) {
  struct Case {
    const char* what;
    // An empty text is not the same as none: "" yields an empty text/plain part, while nullopt
    // yields no part for it.
    std::optional<std::string> text, html;
    std::vector<std::string> types;  // the parts under multipart/mixed
  };
  const std::vector<Case> cases = {
      {"text only", "hi", std::nullopt, {"text/plain"}},
      {"html only", std::nullopt, "<p>hi</p>", {"text/html"}},
      {"an empty text", "", std::nullopt, {"text/plain"}},
      {"both", "hi", "<p>hi</p>", {"multipart/alternative"}},
  };
  for (const Case& c : cases) {
    Mail m;
    m.to = {"a@example.org"};
    m.subject = "s";
    m.text = c.text;
    m.html = c.html;
    auto built = m.mime("b@example.org");
    ASSERT_TRUE(built.ok()) << c.what << ": " << built.error().message;
    Parsed p(*built);
    GMimeObject* root = g_mime_message_get_mime_part(p.message);
    ASSERT_EQ(type_of(root), "multipart/mixed") << c.what;
    ASSERT_EQ(g_mime_multipart_get_count(GMIME_MULTIPART(root)), static_cast<int>(c.types.size()));
    for (std::size_t i = 0; i < c.types.size(); ++i) {
      GMimeObject* part = g_mime_multipart_get_part(GMIME_MULTIPART(root), static_cast<int>(i));
      EXPECT_EQ(type_of(part), c.types[i]) << c.what;
      // The charset belongs to the text parts. With both bodies the part found here is the
      // container, which is skipped.
      if (c.types[i].rfind("text/", 0) == 0) {
        EXPECT_STREQ(g_mime_object_get_content_type_parameter(part, "charset"), "utf-8");
      }
    }
    // These mails have no copy and no reply address, and neither may turn up as a header with
    // something in it.
    EXPECT_EQ(p.header("Cc"), "") << c.what;
    EXPECT_EQ(p.header("Reply-To"), "") << c.what;
  }
}

TEST(MailMime, RefusesWhatItCannotBuild) {
  struct Case {
    const char* what;
    // Changes one thing in a mail that would otherwise build, so the refusal can be put down to
    // that change alone.
    std::function<void(Mail&)> change;
    std::string from;
    // Empty means that the message must build. The expected texts are raw strings, so the \r\n in
    // them is a backslash and a letter: a refusal quotes a line break in escaped form and stays on
    // one line.
    std::string message;
  };
  // The line breaks in the sender, the media type and the subject would begin a header of their
  // own if they were written out. A bad bcc passes because mime() leaves that field out of the
  // message and doesn't check it.
  const std::vector<Case> cases = {
      {"a bad sender", [](Mail&) {}, "shop", R"(the sender: "shop" is not an e-mail address)"},
      {"a sender with a header in it", [](Mail&) {}, "a@x.org\r\nBcc: eve@x.org",
       R"(the sender: "a@x.org\r\nBcc: eve@x.org" is not an e-mail address)"},
      {"a bad recipient",
       [](Mail& m) {
         m.to = {"a@x.org", "b"};
       },
       "s@x.org", R"(to: "b" is not an e-mail address)"},
      {"a bad cc", [](Mail& m) { m.cc = {"c@"}; }, "s@x.org",
       R"(cc: "c@" is not an e-mail address)"},
      {"a bad reply-to", [](Mail& m) { m.reply_to = "r"; }, "s@x.org",
       R"(reply_to: "r" is not an e-mail address)"},
      {"a bad bcc is not read here", [](Mail& m) { m.bcc = {"not read"}; }, "s@x.org", ""},
      {"no body", [](Mail& m) { m.text.reset(); }, "s@x.org", "a message has a text"},
      {"data that is not Base64",
       [](Mail& m) {
         // QUJD alone is valid and decodes to ABC, so the line feed at the end is what gets
         // refused.
         m.attachments = {Attached{"a.pdf", "application/pdf", "QUJD\n"}};
       },
       "s@x.org", R"("a.pdf": its data is not Base64 (standard, padded))"},
      {"unpadded data",
       [](Mail& m) {
         // QUI holds the two bytes AB but lacks its padding: QUI= would be accepted.
         m.attachments = {Attached{"a.pdf", "application/pdf", "QUI"}};
       },
       "s@x.org", R"("a.pdf": its data is not Base64 (standard, padded))"},
      {"no media type",
       [](Mail& m) {
         m.attachments = {Attached{"a", "pdf", "QUJD"}};
       },
       "s@x.org", R"("pdf" is not a media type)"},
      {"a media type with a line break",
       [](Mail& m) {
         m.attachments = {Attached{"a", "text/plain\r\nX: y", "QUJD"}};
       },
       "s@x.org", R"("text/plain\r\nX: y" is not a media type)"},
      {"a subject with a line break", [](Mail& m) { m.subject = "a\r\nBcc: eve@x.org"; }, "s@x.org",
       "a subject is one line, of 998 characters at most"},
  };
  for (const Case& c : cases) {
    Mail m;
    m.to = {"a@example.org"};
    m.subject = "s";
    m.text = "t";
    // Comes after the defaults, so a case can replace a field or clear one, as the case without a
    // body does.
    c.change(m);
    auto built = m.mime(c.from);
    if (c.message.empty()) {
      EXPECT_TRUE(built.ok()) << c.what << ": " << built.error().message;
      continue;
    }
    ASSERT_FALSE(built.ok()) << c.what;
    EXPECT_EQ(built.error().code, store::Code::invalid_argument) << c.what;
    EXPECT_EQ(built.error().message, c.message) << c.what;
  }
}

// A parameter given with the media type has to arrive as a parameter of the part, apart from the
// type itself, as calendar invitations need for their method.
TEST(MailMime, KeepsMediaTypeParameters) {
  Mail m;
  m.to = {"a@example.org"};
  m.subject = "s";
  m.text = "t";
  m.attachments = {Attached{"cal.ics", "text/calendar; method=REQUEST", "QUJD"}};
  auto built = m.mime("b@example.org");
  ASSERT_TRUE(built.ok()) << built.error().message;
  Parsed p(*built);
  // Index 1 is the attachment, as the text body comes first.
  GMimeObject* part =
      g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(p.message)), 1);
  EXPECT_EQ(type_of(part), "text/calendar");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(part, "method"), "REQUEST");
}

}  // namespace
}  // namespace velmo_core::builtins::mail
