/*
 * Builds the table from a built-in service to its sender; both entries share one endpoints object,
 * copied into the first and moved into the last.
 */
#include "velmo_core/builtins/senders.hpp"

#include "velmo_core/builtins/builtin.hpp"
#include "velmo_core/builtins/mail.hpp"
#include "velmo_core/builtins/whatsapp.hpp"

namespace velmo_core::builtins {

outbox::Senders senders(std::shared_ptr<const Endpoints> endpoints) {
  outbox::Senders out;
  out[BuiltIn::mail] = std::make_shared<const mail::MailSender>(endpoints);
  out[BuiltIn::whatsapp] = std::make_shared<const whatsapp::WhatsappSender>(std::move(endpoints));
  return out;
}

}  // namespace velmo_core::builtins
