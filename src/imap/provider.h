// The iCloud provider: every provider operation over IMAP, each blocking
// step on the blocking pool. Its mail actions and sender trash ask the caller
// to hold the account's action lock, so they never overlap.
#pragma once
#include "provider/provider.h"

#include <memory>

namespace imap {

std::shared_ptr<provider::MailProvider> make_icloud_provider();

}  // namespace imap
