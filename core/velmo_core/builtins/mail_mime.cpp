// Mailboxes and MIME messages on GMime. Every header is made by GMime from
// parsed parts (a mailbox object, a subject, a parameter), never by joining
// a caller's text, so a name or subject cannot smuggle in a header of its
// own; non-ASCII text is encoded by GMime (RFC 2047 in headers, RFC 2231
// in file names) in UTF-8.

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "velmo_core/base64.hpp"
#include "velmo_core/builtins/mail.hpp"
#include "velmo_core/text.hpp"

// The output stream: GMime's bytes appended to a std::string, so the
// finished message is the caller's without another copy of it.
extern "C" {

// Parses mailbox texts and turns a mail record into one finished MIME text. Both public functions
// call `start_gmime` before they touch GMime, because the library and the stream type below must
// be set up first. `Mail::mime` checks the sender, the subject and the recipients before it builds
// anything, then makes a tree of parts and writes it through this stream into a string. The stream
// only borrows `out`, so the string must outlive every write. `parent` has to stay the first
// field: GObject and the casts below treat a pointer to this struct as a pointer to a GMimeStream.
struct VelmoStringStream {
  GMimeStream parent;
  std::string* out;
};

// Adds no methods of its own, but GObject needs a class struct that starts with the parent's, and
// its size when the type is registered.
struct VelmoStringStreamClass {
  GMimeStreamClass parent_class;
};

// Returning the full size tells GMime that nothing is left to write. `position` is moved by hand
// because `tell` answers from it.
static ssize_t velmo_string_stream_write(GMimeStream* stream, const char* buffer, size_t size) {
  reinterpret_cast<VelmoStringStream*>(stream)->out->append(buffer, size);
  stream->position += static_cast<gint64>(size);
  return static_cast<ssize_t>(size);
}

// The stream can only be written: reading, resetting, seeking and asking for the length all answer
// -1, GMime's sign of failure.
static ssize_t velmo_string_stream_read(GMimeStream*, char*, size_t) {
  return -1;
}
static int velmo_string_stream_flush(GMimeStream*) {
  return 0;
}
static int velmo_string_stream_close(GMimeStream*) {
  return 0;
}
// There is never anything to read, so the stream is at its end from the start.
static gboolean velmo_string_stream_eos(GMimeStream*) {
  return TRUE;
}
static int velmo_string_stream_reset(GMimeStream*) {
  return -1;
}
static gint64 velmo_string_stream_seek(GMimeStream*, gint64, GMimeSeekWhence) {
  return -1;
}
static gint64 velmo_string_stream_tell(GMimeStream* stream) {
  return stream->position;
}
static gint64 velmo_string_stream_length(GMimeStream*) {
  return -1;
}
static GMimeStream* velmo_string_stream_substream(GMimeStream*, gint64, gint64) {
  return nullptr;
}

// GObject runs this once, before the first stream is made; it replaces the parent class's methods
// with the ones above.
static void velmo_string_stream_class_init(gpointer klass, gpointer) {
  auto* c = static_cast<GMimeStreamClass*>(klass);
  c->read = velmo_string_stream_read;
  c->write = velmo_string_stream_write;
  c->flush = velmo_string_stream_flush;
  c->close = velmo_string_stream_close;
  c->eos = velmo_string_stream_eos;
  c->reset = velmo_string_stream_reset;
  c->seek = velmo_string_stream_seek;
  c->tell = velmo_string_stream_tell;
  c->length = velmo_string_stream_length;
  c->substream = velmo_string_stream_substream;
}

}  // extern "C"

namespace velmo_core::builtins::mail {

namespace {

using store::Error;

// Set inside `start_gmime` and not changed afterwards; it is 0, no valid type, until then.
GType string_stream_type;

// A GLib type name can be registered only once in a process, and deliveries may run on several
// threads: `call_once` lets one thread do the work and makes the others wait until it is finished.
void start_gmime() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    // The instance size makes `g_object_new` allocate room for `out` too. No instance initializer
    // is given, so `out` starts as null and `Mail::mime` fills it in.
    string_stream_type = g_type_register_static_simple(
        GMIME_TYPE_STREAM, "VelmoStringStream", sizeof(VelmoStringStreamClass),
        velmo_string_stream_class_init, sizeof(VelmoStringStream), nullptr, GTypeFlags(0));
  });
}

// A GObject reference, dropped with its holder.
template <class T>
class Ref {
 public:
  // Takes over the reference it is given and adds none, so it suits what GMime's `_new` functions
  // return, not pointers that are merely borrowed.
  explicit Ref(T* p = nullptr) : p_(p) {}
  ~Ref() {
    if (p_) g_object_unref(p_);
  }
  // A copy would drop the same reference twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return p_; }
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_;
};

// Works on code points, not bytes, so that U+0080 to U+009F are caught while the same byte values
// inside a longer character are not: "À" is C3 80 and passes. Tab, CR, LF and NUL all count as
// controls.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Moves `i` past the character it reads, which is why the loop has no step of its own.
    const char32_t c = text::next_code_point(s, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

// Built on first use and shared for the life of the process; callers must not free or change it.
GMimeParserOptions* strict_options() {
  static GMimeParserOptions* options = [] {
    GMimeParserOptions* o = g_mime_parser_options_new();
    g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_STRICT);
    g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_STRICT);
    return o;
  }();
  return options;
}

// Lines end in CRLF before a body is encoded, so that Base64 and
// quoted-printable bodies both carry the canonical form of text.
std::string canonical_lines(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32 + 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // CRLF, a lone CR and a lone LF each become one CRLF: "a\r\nb\rc\n" gives three line ends.
    // Without the skip over the LF, a CRLF would come out as two.
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Quoted-printable keeps mostly-ASCII text readable; Base64 is shorter for
// text that is mostly not ASCII.
GMimeContentEncoding text_encoding(std::string_view s) {
  const auto high = static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  // The limit is where both encodings come out equally long, line breaks aside. Quoted-printable
  // writes a high byte as three characters, Base64 turns three bytes into four: 600 bytes with 100
  // high ones take 800 either way, and 600 > 600 is false, so quoted-printable wins the tie. An
  // empty body is quoted-printable as well.
  return high * 6 > s.size() ? GMIME_CONTENT_ENCODING_BASE64
                             : GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
}

// A part holding `bytes` (taken over without a copy) as its content.
void set_content(GMimePart* part, std::string bytes, GMimeContentEncoding encoding) {
  GByteArray* array = g_byte_array_sized_new(static_cast<guint>(bytes.size()));
  g_byte_array_append(array, reinterpret_cast<const guint8*>(bytes.data()),
                      static_cast<guint>(bytes.size()));
  // The append above copied the bytes, so the string's memory is given back here; swapping with an
  // empty string frees it, which `clear` need not do.
  std::string().swap(bytes);
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(array));
  // The default encoding says that the stream holds plain, unencoded bytes. The encoding set on
  // the part below is the one applied when the message is written.
  Ref<GMimeDataWrapper> wrapper(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
  g_mime_part_set_content_encoding(part, encoding);
}

// Returns a new reference that the caller must drop; `Mail::mime` puts it in a `Ref`.
GMimeObject* text_part(const char* subtype, std::string_view body) {
  GMimePart* part = g_mime_part_new_with_type("text", subtype);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
  std::string lines = canonical_lines(body);
  // Chosen from the CRLF form, since those are the bytes that get encoded, and before `lines` is
  // moved away.
  const GMimeContentEncoding encoding = text_encoding(lines);
  set_content(part, std::move(lines), encoding);
  return GMIME_OBJECT(part);
}

// The message owns the list it returns, so that is not released here. The list takes its own
// reference to the address, and `Ref` drops the one from its creation.
void add_mailbox(GMimeMessage* message, GMimeAddressType type, const Mailbox& m) {
  Ref<InternetAddress> address(internet_address_mailbox_new(m.name.c_str(), m.address.c_str()));
  internet_address_set_charset(address.get(), "UTF-8");
  internet_address_list_add(g_mime_message_get_addresses(message, type), address.get());
}

bool token(std::string_view s) {
  // `all_of` is true for an empty range, so without this "/pdf" and "text/" would pass.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
  });
}

// "type/subtype" with optional parameters, read by GMime once its type and
// subtype are tokens (RFC 6838's restricted names).
Result<std::pair<std::string, std::string>, std::string> media_type(std::string_view s) {
  const std::string_view bare = text::trim(s.substr(0, s.find(';')));
  const std::size_t slash = bare.find('/');
  // The whole text is searched for controls, parameters included. The missing slash is tested
  // before `slash + 1` is used. "text/plain; charset=utf-8" gives "text" and "plain"; "a/b/c"
  // fails because "b/c" holds a slash, which no token may.
  if (has_control(s) || slash == std::string_view::npos || !token(bare.substr(0, slash)) ||
      !token(bare.substr(slash + 1))) {
    return err(fmt::format("{} is not a media type", text::quoted(s)));
  }
  return std::make_pair(std::string(bare.substr(0, slash)), std::string(bare.substr(slash + 1)));
}

}  // namespace

store::Outcome<Mailbox> mailbox(std::string_view s, std::string_view label) {
  auto refused = [&] {
    return err(
        Error::invalid(fmt::format("{}: {} is not an e-mail address", label, text::quoted(s))));
  };
  // A NUL counts as a control character, so `c_str()` below can't end early and leave a part of
  // the text unparsed.
  if (s.size() > max_mailbox || has_control(s) || !text::valid_utf8(s)) return refused();
  start_gmime();
  const std::string held(s);
  Ref<InternetAddressList> list(internet_address_list_parse(strict_options(), held.c_str()));
  if (!list || internet_address_list_length(list.get()) != 1) return refused();
  // Borrowed from `list`, as are the strings read from it; the result copies them before `list` is
  // dropped.
  InternetAddress* one = internet_address_list_get_address(list.get(), 0);
  if (!INTERNET_ADDRESS_IS_MAILBOX(one)) return refused();
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(one));
  const std::string_view address = addr ? addr : "";
  // GMime takes a bare word for a local address: mail here goes to a
  // domain.
  const std::size_t at = address.rfind('@');
  // Refuses "bob", "@example.org" and "bob@". The last "@" is the one that counts, since a quoted
  // local part may hold another.
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return refused();
  const char* name = internet_address_get_name(one);
  return Mailbox{name ? name : "", std::string(address)};
}

// `bcc` is neither parsed nor written here: those recipients reach SES only through the envelope
// that `MailSender::through_ses` builds.
store::Outcome<std::string> Mail::mime(std::string_view sender) const {
  VELMO_TRY(const Mailbox from_box, mailbox(sender, "the sender"));
  if (has_control(subject)) {
    return err(Error::invalid("a subject is one line, of 998 characters at most"));
  }
  std::vector<Mailbox> to_boxes, cc_boxes;
  for (const std::string& a : to) {
    VELMO_TRY(Mailbox m, mailbox(a, "to"));
    to_boxes.push_back(std::move(m));
  }
  for (const std::string& a : cc) {
    VELMO_TRY(Mailbox m, mailbox(a, "cc"));
    cc_boxes.push_back(std::move(m));
  }
  std::optional<Mailbox> reply_box;
  if (reply_to) {
    VELMO_TRY(Mailbox m, mailbox(*reply_to, "reply_to"));
    reply_box = std::move(m);
  }
  // Asks whether a body is set, not whether it has any characters.
  if (!text && !html) return err(Error::invalid("a message has a text"));

  start_gmime();
  Ref<GMimeMessage> message(g_mime_message_new(TRUE));
  add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, from_box);
  g_mime_message_set_subject(message.get(), subject.c_str(), "utf-8");
  for (const Mailbox& m : to_boxes) add_mailbox(message.get(), GMIME_ADDRESS_TYPE_TO, m);
  for (const Mailbox& m : cc_boxes) add_mailbox(message.get(), GMIME_ADDRESS_TYPE_CC, m);
  if (reply_box) add_mailbox(message.get(), GMIME_ADDRESS_TYPE_REPLY_TO, *reply_box);

  Ref<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
  // Mail programs show the last alternative they can display, so the plain text has to come before
  // the HTML.
  if (text && html) {
    Ref<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
    Ref<GMimeObject> plain(text_part("plain", *text));
    Ref<GMimeObject> rich(text_part("html", *html));
    g_mime_multipart_add(alternative.get(), plain.get());
    g_mime_multipart_add(alternative.get(), rich.get());
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(alternative.get()));
  } else {
    // The check above guarantees `html` when `text` is absent.
    Ref<GMimeObject> only(text ? text_part("plain", *text) : text_part("html", *html));
    g_mime_multipart_add(mixed.get(), only.get());
  }

  // Room for the whole message up front: growing the text as it is written
  // would copy it and hold it twice. Reserved pages that are never written
  // cost no memory, so the bound is generous (quoted-printable may triple a
  // body).
  std::size_t estimate = 4096 + subject.size() * 4;
  // Three bytes for each byte, plus room for line breaks: a text of 1,000 bytes adds 3,000 + 40.
  if (text) estimate += text->size() * 3 + text->size() / 25;
  if (html) estimate += html->size() * 3 + html->size() / 25;
  for (const Attached& a : attachments) {
    auto bytes = base64::decode(a.data);
    if (!bytes) {
      return err(Error::invalid(
          fmt::format("{}: its data is not Base64 (standard, padded)", text::quoted(a.name))));
    }
    auto type = media_type(a.content_type);
    if (!type) return err(Error::invalid(std::move(type).error()));
    // The data is already as long as its Base64 will be, so only line ends are added: 7,600
    // characters make 100 lines of 76, whose CRLFs take 200 bytes, which is 7,600 / 38. The 512 is
    // for the part's headers.
    estimate += a.data.size() + a.data.size() / 38 + 512 + a.name.size() * 3;
    Ref<GMimePart> part(g_mime_part_new_with_type(type->first.c_str(), type->second.c_str()));
    Ref<GMimeContentType> parsed(
        g_mime_content_type_parse(strict_options(), a.content_type.c_str()));
    // Type and subtype are already set from the checked tokens; the parse serves only to carry
    // over parameters, and a part whose type GMime can't parse goes without them.
    if (parsed) {
      GMimeParamList* params = g_mime_content_type_get_parameters(parsed.get());
      for (int i = 0; i < g_mime_param_list_length(params); ++i) {
        GMimeParam* p = g_mime_param_list_get_parameter_at(params, i);
        g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), g_mime_param_get_name(p),
                                                 g_mime_param_get_value(p));
      }
    }
    set_content(part.get(), std::move(*bytes), GMIME_CONTENT_ENCODING_BASE64);
    g_mime_object_set_disposition(GMIME_OBJECT(part.get()), GMIME_DISPOSITION_ATTACHMENT);
    g_mime_part_set_filename(part.get(), a.name.c_str());
    // `g_mime_part_set_filename` stores the name twice, as "filename" in Content-Disposition and
    // as "name" in Content-Type, so this has to run after it. A key missing from a list is passed
    // over.
    for (GMimeParamList* params :
         {g_mime_content_disposition_get_parameters(
              g_mime_object_get_content_disposition(GMIME_OBJECT(part.get()))),
          g_mime_content_type_get_parameters(
              g_mime_object_get_content_type(GMIME_OBJECT(part.get())))}) {
      for (const char* key : {"filename", "name"}) {
        if (GMimeParam* p = g_mime_param_list_get_parameter(params, key)) {
          g_mime_param_set_charset(p, "UTF-8");
        }
      }
    }
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
  }
  g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));

  std::string out;
  out.reserve(estimate);
  auto* stream = static_cast<VelmoStringStream*>(g_object_new(string_stream_type, nullptr));
  stream->out = &out;
  // Sets up the parent's bounds, which `g_object_new` leaves unset: from 0, with -1 for no end.
  g_mime_stream_construct(GMIME_STREAM(stream), 0, -1);
  Ref<GMimeStream> held(GMIME_STREAM(stream));
  GMimeFormatOptions* format = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
  g_mime_format_options_set_param_encoding_method(format, GMIME_PARAM_ENCODING_METHOD_RFC2231);
  // Nothing above adds a Bcc header; this keeps one out of the text should that ever change.
  g_mime_format_options_add_hidden_header(format, "Bcc");
  const ssize_t written =
      g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), format, held.get());
  // Freed before the result is looked at, so that both ways out release it.
  g_mime_format_options_free(format);
  if (written < 0) return err(Error::invalid("the message could not be put together"));
  return out;
}

}  // namespace velmo_core::builtins::mail
