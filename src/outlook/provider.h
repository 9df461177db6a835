// The Outlook provider behind the provider interface: sign-in, tokens, the
// inbox listing and download of the inbox fetch, and the watcher. Mail
// operations answer the interface's "not available" until they are built.
#pragma once
#include "provider/provider.h"

#include <memory>

namespace outlook {

std::shared_ptr<provider::MailProvider> make_outlook_provider();

}  // namespace outlook
