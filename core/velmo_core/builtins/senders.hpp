#pragma once
// The table of outbox senders that an app server holds: the services whose
// messages leave after a run commits. web and llm answer while the run goes
// on and have none.

#include <memory>

#include "velmo_core/builtins/endpoints.hpp"
#include "velmo_core/outbox/outbox.hpp"

namespace velmo_core::builtins {

// mail → the SES sender, whatsapp → the WhatsApp sender, each holding only
// the shared endpoints.
outbox::Senders senders(std::shared_ptr<const Endpoints> endpoints);

}  // namespace velmo_core::builtins
