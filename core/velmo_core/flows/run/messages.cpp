// The message steps, mail and whatsapp. Their bodies check everything and
// make the message; the interpreter queues it in the run's outbox, which
// sends it only once the run's writes are committed.
//
// The number of messages already queued is read once, before the body runs:
// the daily cap counts them, whichever service queued them. Nothing else of
// the run can queue meanwhile: the run's steps go one at a time.

#include "velmo_core/builtins/call.hpp"
#include "velmo_core/flows/run/run.hpp"
#include "velmo_core/outbox/outbox.hpp"

namespace velmo_core::flows::run {

runtime::Task<Tried<json::Value>> Interpreter::message(std::string at, std::string_view name,
                                                       std::string arguments) {
  const std::size_t queued = services.outbox ? services.outbox->len() : 0;
  const builtins::Call call = services.call();
  store::Outcome<outbox::Outgoing> made = outbox::Outgoing{};
  if (name == "mail") {
    auto task = call.mail_message(queued, std::move(arguments));
    made = co_await std::move(task);
  } else {
    auto task = call.whatsapp_message(queued, std::move(arguments));
    made = co_await std::move(task);
  }
  if (!made) {
    store::Error e = std::move(made).error();
    co_return err(Failure::of(std::move(at), e.code, std::move(e.message)));
  }
  outbox::Outgoing message = std::move(made).value();
  // A `before*` trigger's run has no write session: it runs inside the write
  // that started it and may not send. Looked at now, after every check, so
  // the script's author sees its other faults first.
  if (!services.session || !services.outbox) {
    store::Error e = outbox::no_outbox(message.function);
    co_return err(Failure::of(std::move(at), e.code, std::move(e.message)));
  }
  json::Value answer = json::Value::object();
  answer["id"] = services.outbox->queue(std::move(message));
  co_return answer;
}

}  // namespace velmo_core::flows::run
