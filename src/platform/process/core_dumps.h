// Keeps crashes from writing the process's memory, with the account
// passwords, tokens and model keys it holds, into core files.
#pragma once
#include <expected>
#include <string>

namespace proc {

// Makes the process non-dumpable and sets its core-file limit to 0, soft
// and hard, which every child started afterwards inherits (a child that
// executes a new program is dumpable again, but keeps the limit). Call it
// first, before any thread or child exists. The error names the call that
// failed, with the system's text.
std::expected<void, std::string> forbid_core_dumps();

}  // namespace proc
