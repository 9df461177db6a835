// The event emitters every module shares. Generic payloads keep their keys
// in ascending byte order.
#pragma once
#include "spine/app_handle.h"

#include <cstdint>
#include <optional>
#include <string>

namespace spine {

void emit_mail_poll(const AppHandle& h, const std::string& account_id, const std::string& provider,
                    const std::string& mode, std::uint64_t new_count, const std::optional<std::string>& error);
void emit_mail_sweep(const AppHandle& h, const std::string& account_id, const std::string& provider,
                     const std::string& kind, std::uint32_t count, const std::optional<std::string>& error);
void emit_mail_action(const AppHandle& h, const std::string& account_id, const std::string& provider,
                      const std::string& action, const std::string& stage, const std::optional<std::string>& target,
                      const std::optional<std::string>& error, bool mark_as_read);
void emit_account_metric(const AppHandle& h, const std::string& account_id, const std::string& kind);

// Emits "app:resumed" unless one went out less than 5000 ms before; answers
// whether it emitted. now_ms is injectable for tests.
bool maybe_emit_app_resumed_with_skew(const AppHandle& h, const std::string& source,
                                      std::optional<std::uint64_t> skew_ms,
                                      std::optional<std::uint64_t> now_ms = std::nullopt);

std::uint64_t unix_ms_now();

}  // namespace spine
