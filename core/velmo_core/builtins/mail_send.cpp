// The mail.send step (checks, settings, daily cap, attachments read from the
// run's file areas) and the outbox's mail sender.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "velmo_core/base64.hpp"
#include "velmo_core/builtins/call.hpp"
#include "velmo_core/builtins/mail.hpp"
#include "velmo_core/id.hpp"
#include "velmo_core/logs/redact.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"

// VELMO_CHECK for coroutines.
#define VELMO_MAIL_CO_CHECK(expr) \
  VELMO_MAIL_CO_CHECK_IMPL(expr, VELMO_CONCAT(velmo_mail_, __LINE__))
// Queues e-mails from scripts and later delivers them through SES. `Call::mail_message` parses the
// arguments, checks the account and the daily cap, reads the attachments and packs a complete
// `Mail` into the payload of an outbox entry. `MailSender::send` reads that payload back and
// `through_ses` picks the account, builds the MIME text and makes the call. Secrets never enter
// the payload: the step only checks that they can be had, and the sender fetches them itself.
// Store and file access runs in blocking jobs that hold their own copies of what they need.
#define VELMO_MAIL_CO_CHECK_IMPL(expr, tmp)                             \
  do {                                                                  \
    auto tmp = (expr);                                                  \
    if (!tmp.ok()) co_return ::velmo_core::err(std::move(tmp).error()); \
  } while (0)

namespace velmo_core::builtins {

namespace {

using store::Code;
using store::Error;

// The step and the sender must ask for the same two names, or a message could pass the step's
// check and then find no keys when it is sent.
constexpr std::string_view key_id_name = "AWS_ACCESS_KEY_ID";
constexpr std::string_view secret_name = "AWS_SECRET_ACCESS_KEY";

Error too_much() {
  // Shifting by 20 divides by 1,048,576, so 26,214,400 is shown as 25.
  return Error::invalid(fmt::format("a message's attachments are {} MB at most together",
                                    mail::max_attachment_bytes >> 20));
}

// The app's own account is set when both `from` and a well-formed `region`
// are: the region becomes part of the host a signed request goes to, and
// the stored value is not trusted to have passed the settings check.
bool own_account(const mail::Settings& s) {
  // With just one of the two set, the answer is false and the platform's account is used, if there
  // is one.
  return s.from && s.region && mail::region_form(*s.region);
}

// What one blocking job reads for `through_ses`. A missing secret stays empty here and matters
// only when the app's own account is used.
struct Looked {
  json::Value stored;
  std::optional<std::string> key_id;
  std::optional<std::string> secret;
};

}  // namespace

// `queued` is added to the stored count of the day when the cap is checked. The checks run from
// cheap to costly, so files are read only after the account and the cap have passed.
runtime::Task<store::Outcome<outbox::Outgoing>> Call::mail_message(std::size_t queued,
                                                                   std::string arguments) const {
  VELMO_MAIL_CO_CHECK(allowed.take(BuiltIn::mail, "mail.send", mail_cap));
  auto read = json::from_text<mail::Request>(arguments);
  if (!read) co_return err(Error::invalid("the message: " + read.error().text()));
  mail::Request request = std::move(read).value();
  // A message without a key passes; a key that is given must have 1 to 200 bytes.
  if (request.key && (request.key->empty() || request.key->size() > mail::max_key)) {
    co_return err(Error::invalid("a message's key is 1 to 200 characters"));
  }

  // The job captures this copy instead of `this`, which keeps the store alive while another thread
  // uses it.
  std::shared_ptr<store::Store> from_store = store;
  auto settings_job = [from_store]() { return from_store->service_settings("mail"); };
  auto stored = co_await runtime::blocking(std::move(settings_job));
  // Two layers of failure: the outer one means that the job itself broke and is reported as
  // internal, the inner one is the store's own error and is passed on as it is.
  if (!stored) co_return err(Error::internal(std::move(stored).error().text));
  if (!stored->ok()) co_return err(std::move(*stored).error());
  auto parsed = mail::settings_of(stored->value());
  if (!parsed) co_return err(Error::internal("the settings of `mail`: " + parsed.error()));
  const mail::Settings settings = std::move(parsed).value();

  if (own_account(settings)) {
    // The values are dropped at once; the loop is here so that a missing key fails the step now,
    // while the script can still see it, and not at delivery.
    for (std::string_view name : {key_id_name, secret_name}) {
      auto value = co_await secret(BuiltIn::mail, std::string(name));
      if (!value) co_return err(std::move(value).error());
    }
  } else if (!endpoints || !endpoints->platform_mail) {
    co_return err(Error(Code::failed_precondition,
                        "`mail` needs its sender and SES's region: the app's admin sets them in "
                        "the app's settings, under Secrets"));
  }

  const std::uint64_t cap = settings.daily_messages.value_or(mail::default_daily);
  const Call self = *this;
  auto count_job = [self]() { return self.sent_today(BuiltIn::mail); };
  auto counted = co_await runtime::blocking(std::move(count_job));
  if (!counted) co_return err(Error::internal(std::move(counted).error().text));
  // With a cap of 200, 198 counted and 1 queued let this message through as the 200th; 199 and 1
  // refuse it. A cap of 0 refuses every message.
  if (*counted + queued >= cap) {
    co_return err(Error(Code::resource_exhausted,
                        fmt::format("the app sent its {} e-mails of today: its admin raises the "
                                    "number in the app's settings, under Secrets",
                                    cap)));
  }

  std::vector<mail::Attached> attachments;
  attachments.reserve(request.attachments.size());
  std::uint64_t total = 0;
  for (const std::string& path : request.attachments) {
    // Files share one limit: after a first one of 20,000,000 bytes the next may have 6,214,400.
    // Each read stays within its allowance, so the subtraction can't wrap below zero.
    const std::uint64_t allowance = mail::max_attachment_bytes - total;
    // At most the allowance and one byte more, to know the file holds
    // more: a huge file is never read whole.
    auto job = [areas = paths, path,
                allowance]() -> store::Outcome<std::pair<std::filesystem::path, std::string>> {
      auto resolved = areas ? areas->resolve(path, false) : Paths{}.resolve(path, false);
      if (!resolved) return err(std::move(resolved).error());
      auto bytes = resolved->read(static_cast<std::size_t>(allowance));
      if (!bytes) {
        // The order matters: a refusal and an excess of size have their own errors, and only what
        // remains is explained by the system's error number.
        files::ReadFailure f = std::move(bytes).error();
        if (!f.refused.empty()) return err(Error::denied(std::move(f.refused)));
        if (f.too_large) return err(too_much());
        const std::string why =
            f.not_regular || f.error == EISDIR ? "not a regular file" : std::strerror(f.error);
        return err(Error::not_found(fmt::format("{}: {}", path, why)));
      }
      return std::make_pair(resolved->path(), std::move(*bytes));
    };
    auto done = co_await runtime::blocking(std::move(job));
    if (!done) co_return err(Error::internal(std::move(done).error().text));
    if (!done->ok()) co_return err(std::move(*done).error());
    auto [real, bytes] = std::move(*done).value();
    total += bytes.size();
    mail::Attached a;
    // Taken from the resolved path, not from the text the script gave. Bytes that aren't UTF-8 are
    // replaced because the name goes into JSON and into mail headers.
    a.name = text::valid_or_replaced(real.filename().string());
    a.content_type = mail::content_type(a.name);
    a.data = base64::encode(bytes);
    attachments.push_back(std::move(a));
  }

  mail::Mail message;
  message.from = settings.from;
  message.to = std::move(request.to);
  message.cc = std::move(request.cc);
  message.bcc = std::move(request.bcc);
  message.reply_to = std::move(request.reply_to);
  message.subject = std::move(request.subject);
  message.text = std::move(request.text);
  message.html = std::move(request.html);
  message.attachments = std::move(attachments);
  // Runs on the finished record, so that attachment names and sizes are covered too; a bad
  // recipient is therefore reported only after the files were read.
  VELMO_MAIL_CO_CHECK(message.check());

  outbox::Outgoing out;
  out.id = id::new_id();
  out.service = BuiltIn::mail;
  out.function = "mail.send";
  out.summary = message.summary();
  out.key = std::move(request.key);
  // The text is preferred; a message with HTML alone shows the start of its markup.
  if (message.text) {
    out.preview = logs::truncate(*message.text, mail::preview_bytes);
  } else if (message.html) {
    out.preview = logs::truncate(*message.html, mail::preview_bytes);
  }
  // `MailSender::send` reads this back as a `Mail`, so the writer and the reader of that type have
  // to agree on the keys.
  out.payload = json::Value(message);
  co_return out;
}

namespace mail {

runtime::Task<outbox::SendResult> MailSender::send(std::shared_ptr<store::Store> store,
                                                   const outbox::Outgoing& message) const {
  auto read = json::from_value<Mail>(message.payload);
  if (!read) co_return err(outbox::SendError(Error::internal(read.error().text())));
  const Mail mail = std::move(read).value();
  // Awaited here, not handed on, because `through_ses` takes `mail` by reference and the local
  // must live until it finishes.
  co_return co_await through_ses(std::move(store), mail);
}

runtime::Task<outbox::SendResult> MailSender::through_ses(std::shared_ptr<store::Store> store,
                                                          const Mail& mail) const {
  auto job = [store]() -> store::Outcome<Looked> {
    Looked looked;
    VELMO_TRY(looked.stored, store->service_settings("mail"));
    VELMO_TRY(looked.key_id, store->secret(key_id_name));
    VELMO_TRY(looked.secret, store->secret(secret_name));
    return looked;
  };
  auto done = co_await runtime::blocking(std::move(job));
  if (!done) co_return err(outbox::SendError(Error::internal(std::move(done).error().text)));
  if (!done->ok()) co_return err(outbox::SendError(std::move(*done).error()));
  Looked looked = std::move(*done).value();
  auto parsed = settings_of(looked.stored);
  // Settings that can't be read count as none set, so the message goes on to the platform's
  // account or fails below; the step, in contrast, stops with an internal error.
  const Settings settings = parsed ? std::move(parsed).value() : Settings{};

  aws::Ses ses;
  std::string sender;
  if (!own_account(settings)) {
    if (!endpoints_->platform_mail) {
      co_return err(outbox::SendError(
          Error(Code::failed_precondition,
                "`mail` needs its sender and SES's region, in the app's settings, under Secrets")));
    }
    const PlatformMail& platform = *endpoints_->platform_mail;
    ses = aws::Ses{platform.region, platform.key_id, platform.secret, platform.base};
    sender = platform.sender;
  } else {
    // Checked again because the secrets may have been removed between queueing and sending.
    if (!looked.key_id || !looked.secret) {
      co_return err(outbox::SendError(
          Error(Code::failed_precondition,
                "`mail` needs the app's secrets AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY")));
    }
    ses = aws::Ses{*settings.region, std::move(*looked.key_id), std::move(*looked.secret),
                   endpoints_->ses};
    sender = *settings.from;
  }

  // Started before the MIME text is built, so `durationMs` covers that work as well as the SES
  // call.
  const auto started = std::chrono::steady_clock::now();
  // The Bcc recipients appear here and nowhere in the MIME text, which keeps them hidden from the
  // others.
  const aws::Destination envelope{mail.to, mail.cc, mail.bcc};
  auto raw = mail.mime(sender);
  if (!raw) co_return err(outbox::SendError(std::move(raw).error()));
  auto sent = co_await ses.send_raw(endpoints_->client, envelope, *raw);
  if (!sent) {
    const aws::SesError& e = sent.error();
    const bool success_status = e.status && *e.status >= 200 && *e.status <= 299;
    // Tells the outbox that the message may have gone out despite the error: the request was sent
    // but no status came back, or SES answered with a 2xx status and the call still failed. A 403
    // or 500, or a request that never left, gives false.
    const bool maybe = (!e.status && e.sent) || success_status;
    co_return err(outbox::SendError(refusal(e), maybe));
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  json::Value cost = json::Value::object();
  cost["durationMs"] = millis;
  co_return outbox::Sent{std::move(sent).value(), std::move(cost)};
}

}  // namespace mail

}  // namespace velmo_core::builtins
