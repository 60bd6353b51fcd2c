#pragma once
// The sign-in e-mails of an app's own issuer and what sends them. The
// message has one recipient, given as data: a transport puts it in the
// envelope and its own header, never pastes it into other headers.

#include <string>

#include "api/http/request.hpp"
#include "velmo_core/result.hpp"

namespace api::issuer::mail {

struct Message {
  std::string to;
  std::string subject;
  std::string text;  // the plain-text body, the only one
};

// Shared by every request of one app server; calls may overlap.
class Mailer {
 public:
  virtual ~Mailer() = default;
  // Sends the message: nothing, or a failure text (no secret in it).
  virtual http::Task<velmo_core::Result<void, std::string>> send(Message message) = 0;
};

}  // namespace api::issuer::mail
