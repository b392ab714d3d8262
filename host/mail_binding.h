// The mail control cPelorinWCSMTP as wchost hosts it: "mail" on the control socket,
// "cPelorinWCSMTP" as its title (it raises no events), its SMTP sender made with the host's
// certificate authority, credentials file and plain-login switch.
#ifndef HOST_MAIL_BINDING_H_
#define HOST_MAIL_BINDING_H_

#include "host/hosted_control.h"

namespace host {

ControlKind MailControlKind();

}  // namespace host

#endif  // HOST_MAIL_BINDING_H_
