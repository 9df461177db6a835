/*
 * Builds the payloads of the mail, account and resume events and hands them to emit(). The
 * payloads are plain nlohmann::json, so the call picks the overload that converts them to
 * ordered_json with their keys already sorted. Only the resume event depends on state: it is
 * limited by a timestamp in the shared AppState, so its handle must carry a non-null state, while
 * the other emitters do not touch theirs.
 */
#include "spine/emitters.h"

#include "spine/events.h"
#include "spine/log.h"

#include <chrono>

namespace spine {

using json = nlohmann::json;

namespace {
// A missing value becomes an explicit null, so the key is in the payload either way.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
}  // namespace

std::uint64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// nlohmann::json objects keep keys sorted, which is the order these payloads want.
void emit_mail_poll(const AppHandle&, const std::string& account_id, const std::string& provider,
                    const std::string& mode, std::uint64_t new_count, const std::optional<std::string>& error) {
  emit("mail:poll", json{{"accountId", account_id}, {"error", opt(error)}, {"mode", mode}, {"newCount", new_count},
                         {"provider", provider}});
}

void emit_mail_sweep(const AppHandle&, const std::string& account_id, const std::string& provider,
                     const std::string& kind, std::uint32_t count, const std::optional<std::string>& error) {
  emit("mail:sweep", json{{"accountId", account_id}, {"count", count}, {"error", opt(error)}, {"kind", kind},
                          {"provider", provider}});
}

void emit_mail_action(const AppHandle&, const std::string& account_id, const std::string& provider,
                      const std::string& action, const std::string& stage, const std::optional<std::string>& target,
                      const std::optional<std::string>& error, bool mark_as_read) {
  write_stderr_line("[tandrel:mail-action-emit] stage=" + stage + " provider=" + provider + " action=" + action +
                    " target=" + target.value_or("-") + " error=" + error.value_or("-") +
                    " mark_as_read=" + (mark_as_read ? "true" : "false"));
  emit("mail:action", json{{"accountId", account_id}, {"action", action}, {"error", opt(error)},
                           {"markAsRead", mark_as_read}, {"provider", provider}, {"stage", stage},
                           {"target", opt(target)}});
}

void emit_account_metric(const AppHandle&, const std::string& account_id, const std::string& kind) {
  emit("account:metric", json{{"accountId", account_id}, {"kind", kind}});
}

bool maybe_emit_app_resumed_with_skew(const AppHandle& h, const std::string& source,
                                      std::optional<std::uint64_t> skew_ms, std::optional<std::uint64_t> now_ms) {
  std::uint64_t now = now_ms.value_or(unix_ms_now());
  auto& last = h.state->last_app_resumed_ms;
  // The stored time starts at 0, so a first call with a present-day clock passes. After an emit at
  // 10000, a call at 14999 is 4999 ms later and is turned away, while one at 15000 passes.
  std::uint64_t prev = last.load();
  // A clock set back counts as no time passed.
  if ((now > prev ? now - prev : 0) < 5000) return false;
  // Two callers at the same instant must not both emit.
  if (!last.compare_exchange_strong(prev, now)) return false;
  // Reached only by the caller whose exchange stored its time, so the wait for the next event is
  // already running when the sinks are called.
  emit("app:resumed", json{{"skewMs", skew_ms ? json(*skew_ms) : json(nullptr)}, {"source", source}});
  return true;
}

}  // namespace spine
