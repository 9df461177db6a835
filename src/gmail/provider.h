// The Gmail provider behind the provider interface: sign-in, tokens, the
// inbox listing and download, the history watcher, the mail actions, the
// unread sweep and count, the sender trash, the Sent look-up, the
// subscription scan, the contact reader, the automatic reply and the revoke
// on removal.
#pragma once
#include "provider/provider.h"

#include <memory>

namespace gmail {

std::shared_ptr<provider::MailProvider> make_gmail_provider();

}  // namespace gmail
