// The Gmail provider behind the provider interface: sign-in, tokens and the
// revoke on removal. Mail operations answer the interface's "not available"
// until they are built.
#pragma once
#include "provider/provider.h"

#include <memory>

namespace gmail {

std::shared_ptr<provider::MailProvider> make_gmail_provider();

}  // namespace gmail
