// The Gmail provider behind the provider interface: sign-in, tokens, the
// revoke on removal, the mail actions, the mailbox queries, the
// subscription scan and the automatic reply. Operations not built yet
// answer the interface's "not available".
#pragma once
#include "provider/provider.h"

#include <memory>

namespace gmail {

std::shared_ptr<provider::MailProvider> make_gmail_provider();

}  // namespace gmail
