// The Outlook provider behind the provider interface: sign-in, tokens, the
// inbox listing and download of the inbox fetch, the watcher, the mail
// actions, the unread sweep and count, the sender trash, the Sent look-up,
// the subscription scan and the automatic reply.
#pragma once
#include "provider/provider.h"

#include <memory>

namespace outlook {

std::shared_ptr<provider::MailProvider> make_outlook_provider();

}  // namespace outlook
