// The "mail:new" record the core makes of one raw message, through the same
// parse the IMAP fetch runs on its header and text sections.
#pragma once
#include <cstdint>
#include <string>

#include "account_list/records.h"

namespace mime_matrix {

accounts::Json core_event(const std::string& raw, std::uint32_t uid);

}  // namespace mime_matrix
