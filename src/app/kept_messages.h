// The `keep` argument of unsubscribe_subscription: the messages the user
// kept as they are, which the clean-up after the unsubscribe leaves.
#pragma once
#include "app/dispatcher.h"
#include "provider/provider.h"

#include <expected>
#include <map>
#include <string>

namespace app {

// By account id, each message by its UID with its UIDVALIDITY or by the
// service's id; null or left out keeps nothing. A malformed entry is the
// command's argument error.
std::expected<std::map<std::string, provider::KeptMessages>, json> read_kept_messages(const json& args);

}  // namespace app
