#include "imap/actions.h"

#include "account_list/provider_kinds.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <type_traits>
#include <vector>

namespace imap {

namespace {

constexpr std::string_view kNoTrustedUid =
    "Cannot locate message: no Message-ID and no matching UIDVALIDITY to trust the supplied UID";
constexpr std::string_view kSeen = "+FLAGS (\\Seen)";
constexpr std::string_view kDeleted = "+FLAGS (\\Deleted)";

struct Target {
  std::uint32_t seq = 0;
  std::uint32_t uid = 0;
};

// One client call under the panic guard; the client's error becomes its
// description text.
template <class F>
auto call(std::string_view label, Session& session, F&& f) {
  using T = typename std::invoke_result_t<F&, Session&>::value_type;
  using R = std::expected<T, std::string>;
  return run_imap(label, session, [&](Session& s) -> R {
    auto r = f(s);
    if (!r) return std::unexpected(r.error().message);
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
  });
}

std::optional<std::uint64_t> widen(std::optional<std::uint32_t> v) {
  return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
}

bool has_atom(const std::vector<std::string>& capabilities, std::string_view atom) {
  return std::any_of(capabilities.begin(), capabilities.end(), [&](const std::string& c) {
    return std::equal(c.begin(), c.end(), atom.begin(), atom.end(),
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
  });
}

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

bool is_known_action(std::string_view action) {
  return action == "archive" || action == "trash" || action == "move_to_folder" || action == "quarantine" ||
         action == "label";
}

class Action {
 public:
  Action(Session& session, const ActionRequest& rq) : s_(session), rq_(rq) {}

  void log(std::string_view stage, std::string_view detail) const { log_imap(stage, std::nullopt, rq_.email, detail); }

  std::expected<Target, std::string> choose_message(std::optional<std::uint32_t> current_validity) {
    if (rq_.uid && rq_.uid_validity && current_validity && *rq_.uid_validity == *current_validity)
      return Target{rq_.seq, *rq_.uid};
    if (!rq_.message_id || is_blank(*rq_.message_id)) {
      log("action.uid_refused", fmt::format("seq={} uid={} uid_validity={} current_uid_validity={} action={}", rq_.seq,
                                            format_optional(widen(rq_.uid)), format_optional(widen(rq_.uid_validity)),
                                            format_optional(widen(current_validity)), rq_.action));
      return std::unexpected(std::string(kNoTrustedUid));
    }
    auto quoted = imap_quoted_message_id(*rq_.message_id);
    if (!quoted) {
      log("action.invalid_message_id", "error=" + quoted.error());
      return std::unexpected("Cannot locate message: " + quoted.error());
    }
    // Without both UIDVALIDITYs the UID counts only if the server confirms
    // that it still carries this Message-ID.
    if (rq_.uid && (!rq_.uid_validity || !current_validity)) {
      auto criteria = fmt::format("UID {} HEADER Message-ID {}", *rq_.uid, *quoted);
      auto hits = call("UID SEARCH", s_, [&](Session& s) { return s.uid_search(criteria); });
      if (hits) {
        bool matched = std::find(hits->begin(), hits->end(), *rq_.uid) != hits->end();
        log("action.uid_cross_check", fmt::format("uid={} matched={}", *rq_.uid, matched));
        if (matched) return Target{rq_.seq, *rq_.uid};
      } else {
        log("action.uid_cross_check_error", fmt::format("uid={} error={}", *rq_.uid, hits.error()));
      }
    }
    auto found = search_by_message_id_and_resolve(s_, rq_.email, rq_.seq, *quoted);
    if (!found) return std::unexpected(found.error());
    if (!found->second) return std::unexpected(std::string("Could not locate message in mailbox"));
    return Target{found->first, *found->second};
  }

  std::expected<void, std::string> run(Target target, bool supports_move) {
    t_ = target;
    set_ = std::to_string(target.uid);
    const std::string& action = rq_.action;
    if (action == "archive") return move_to("Archive", supports_move);
    if (action == "trash") return move_to(accounts::provider_trash_folder_name(rq_.provider), supports_move);
    if (action == "move_to_folder" || action == "quarantine") {
      if (!rq_.folder) return std::unexpected(std::string("No destination folder specified"));
      return move_to(*rq_.folder, supports_move);
    }
    // "label"
    if (rq_.label && !is_blank(*rq_.label)) return copy_to_label(*rq_.label);
    if (rq_.mark_as_read)
      if (auto seen = store(kSeen); !seen) return std::unexpected("UID STORE seen: " + seen.error());
    log_label_done();
    return {};
  }

 private:
  std::expected<std::vector<imap_client::Fetch>, std::string> store(std::string_view query) {
    return call("UID STORE", s_, [&](Session& s) { return s.uid_store(set_, query); });
  }

  void log_label_done() const {
    log("action.done", fmt::format("provider={} seq={} uid={} action=label", rq_.provider, t_.seq, t_.uid));
  }

  std::expected<void, std::string> copy_to_label(const std::string& label) {
    log("action.label", fmt::format("copying uid={} to label={}", t_.uid, label));
    auto mailbox = imap_mailbox(label);
    if (!mailbox) return std::unexpected(mailbox.error());
    (void)call("CREATE", s_, [&](Session& s) { return s.create(*mailbox); });  // it may exist already
    if (auto copied = call("UID COPY", s_, [&](Session& s) { return s.uid_copy(set_, *mailbox); }); !copied)
      return std::unexpected(fmt::format("UID COPY to {}: {}", label, copied.error()));
    // After the copy, so that the copy keeps the flags it had.
    if (rq_.mark_as_read)
      if (auto seen = store(kSeen); !seen) return std::unexpected("UID STORE seen: " + seen.error());
    log_label_done();
    return {};
  }

  std::expected<void, std::string> move_to(const std::string& dest, bool supports_move) {
    auto mailbox = imap_mailbox(dest);
    if (!mailbox) return std::unexpected(mailbox.error());
    (void)call("CREATE", s_, [&](Session& s) { return s.create(*mailbox); });  // it may exist already
    auto caps = call("CAPABILITY", s_, [](Session& s) { return s.capability(); });
    bool supports_uidplus = caps && has_atom(*caps, "UIDPLUS");
    std::string uid_detail = fmt::format("uid={}", t_.uid);
    std::optional<std::string> move_error;

    if (supports_move) {
      if (rq_.mark_as_read)
        if (auto seen = store(kSeen); !seen)
          log("action.move.store_seen.failed", fmt::format("uid={} error={}", t_.uid, seen.error()));
      log("action.move", fmt::format("moving uid={} to folder={} supports_move=true", t_.uid, dest));
      auto moved = call("UID MOVE", s_, [&](Session& s) { return s.uid_move(set_, *mailbox); });
      if (moved) {
        log("action.move.done", fmt::format("uid={} folder={}", t_.uid, dest));
        log_move_done(dest);
        return {};
      }
      log("action.move.failed",
          fmt::format("uid={} folder={} error={}; falling back to copy/delete", t_.uid, dest, moved.error()));
      move_error = moved.error();
    }

    log("action.copy_delete", fmt::format("uid_copy uid={} to folder={} mark_as_read={}", t_.uid, dest, rq_.mark_as_read));
    if (rq_.mark_as_read) {
      log("action.copy_delete.uid_store_seen.start", uid_detail);
      if (auto seen = store(kSeen); !seen)
        log("action.copy_delete.uid_store_seen.failed", fmt::format("uid={} error={}", t_.uid, seen.error()));
      else
        log("action.copy_delete.uid_store_seen.done", uid_detail);
    }
    std::string folder_detail = fmt::format("uid={} folder={}", t_.uid, dest);
    log("action.copy_delete.uid_copy.start", folder_detail);
    if (auto copied = call("UID COPY", s_, [&](Session& s) { return s.uid_copy(set_, *mailbox); }); !copied) {
      // The move is what was asked for; the copy only stood in for it.
      if (move_error)
        return std::unexpected(fmt::format("UID MOVE to {}: {}; then UID COPY: {}", dest, *move_error, copied.error()));
      return std::unexpected(fmt::format("UID COPY to {}: {}", dest, copied.error()));
    }
    log("action.copy_delete.uid_copy.done", folder_detail);
    log("action.copy_delete.uid_store_deleted.start", uid_detail);
    if (auto deleted = store(kDeleted); !deleted) return std::unexpected("UID STORE: " + deleted.error());
    log("action.copy_delete.uid_store_deleted.done", uid_detail);

    if (supports_uidplus) {
      log("action.uid_expunge.start", uid_detail);
      if (auto gone = call("UID EXPUNGE", s_, [&](Session& s) { return s.uid_expunge(set_); }); !gone)
        return std::unexpected("UID EXPUNGE: " + gone.error());
      log("action.uid_expunge.done", uid_detail);
    } else if (auto expunged = expunge_if_alone(); !expunged) {
      return expunged;
    }
    log_move_done(dest);
    return {};
  }

  // A plain EXPUNGE removes every message flagged \Deleted, also those that
  // another client flagged and still means to keep or undelete. It is sent
  // only when ours is the one flagged message; otherwise ours stays flagged
  // (hidden, already copied) for the server's own clean-up.
  std::expected<void, std::string> expunge_if_alone() {
    std::string provider_detail = "provider=" + rq_.provider;
    log("action.expunge.start", provider_detail);
    auto flagged = call("UID SEARCH", s_, [](Session& s) { return s.uid_search("DELETED"); });
    if (!flagged || flagged->size() != 1 || flagged->front() != t_.uid) {
      log("action.expunge.skipped",
          fmt::format("provider={} uid={} reason={}", rq_.provider, t_.uid,
                      flagged ? fmt::format("other_deleted={}", flagged->size() - std::count(flagged->begin(),
                                                                                             flagged->end(), t_.uid))
                              : "search_failed error=" + flagged.error()));
      return {};
    }
    if (auto gone = call("EXPUNGE", s_, [](Session& s) { return s.expunge(); }); !gone)
      return std::unexpected("EXPUNGE: " + gone.error());
    log("action.expunge.done", provider_detail);
    return {};
  }

  void log_move_done(const std::string& dest) const {
    log("action.done", fmt::format("provider={} seq={} uid={} action={} folder={} mark_as_read={}", rq_.provider, t_.seq,
                                   t_.uid, rq_.action, dest, rq_.mark_as_read));
  }

  Session& s_;
  const ActionRequest& rq_;
  Target t_;
  std::string set_;
};

}  // namespace

std::expected<std::string, std::string> imap_quoted_message_id(std::string_view raw) {
  auto is_bracket = [](char c) { return c == '<' || c == '>'; };
  while (!raw.empty() && is_bracket(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_bracket(raw.back())) raw.remove_suffix(1);
  if (raw.empty()) return std::unexpected(std::string("Message-ID is empty"));
  for (unsigned char c : raw)
    if (c >= 0x80) return std::unexpected(std::string("Message-ID contains non-ASCII characters"));
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(fmt::format(
          "Invalid message id: control character U+{:04X} is not allowed in an IMAP name", static_cast<unsigned>(c)));
  if (raw.find_first_of("\"\\") != std::string_view::npos)
    return std::unexpected(std::string("Message-ID contains characters not allowed in an IMAP search"));
  return fmt::format("\"<{}>\"", raw);
}

std::expected<std::pair<std::uint32_t, std::optional<std::uint32_t>>, std::string> search_by_message_id_and_resolve(
    Session& session, std::string_view email, std::uint32_t seq, std::string_view quoted_message_id) {
  std::string criteria = fmt::format("HEADER Message-ID {}", quoted_message_id);
  auto hits = call("UID SEARCH", session, [&](Session& s) { return s.uid_search(criteria); });
  if (!hits) {
    log_imap("action.search_by_message_id_error", std::nullopt, email, "error=" + hits.error());
    return std::pair{0u, std::optional<std::uint32_t>{}};
  }
  std::string result = hits->size() == 1   ? fmt::format("found seq={} uid={}", seq, hits->front())
                       : hits->empty()      ? std::string("not_found")
                                            : fmt::format("ambiguous uids={}", fmt::join(*hits, ","));
  log_imap("action.search_by_message_id", std::nullopt, email, fmt::format("count={} result={}", hits->size(), result));
  if (hits->size() > 1)
    return std::unexpected(fmt::format(
        "Message-ID search matched {} messages instead of one; refusing to act on an ambiguous match", hits->size()));
  if (hits->empty()) return std::pair{0u, std::optional<std::uint32_t>{}};
  return std::pair{seq, std::optional<std::uint32_t>{hits->front()}};
}

std::expected<void, std::string> execute_action_sync(const ActionRequest& rq) {
  log_imap("action.start", std::nullopt, rq.email,
           fmt::format("provider={} seq={} uid={} uid_validity={} action={} target_folder={} target_label={} "
                       "mark_as_read={}",
                       rq.provider, rq.seq, format_optional(widen(rq.uid)), format_optional(widen(rq.uid_validity)),
                       rq.action, rq.folder.value_or("-"), rq.label.value_or("-"), rq.mark_as_read));
  // Refused before anything is touched: an action nobody carries out must
  // not be reported as done.
  if (!is_known_action(rq.action)) return std::unexpected("Unknown mail action: " + rq.action);

  auto connection = connect_sync_inner(rq.email, rq.password);
  if (!connection) return std::unexpected(connection.error());
  connection->socket.close();
  Session& session = connection->session;

  static const auto inbox = *imap_client::MailboxName::from_utf8("INBOX");
  auto mailbox = call("SELECT", session, [](Session& s) { return s.select(inbox); });
  if (!mailbox) return std::unexpected("SELECT: " + mailbox.error());
  auto caps = call("CAPABILITY", session, [](Session& s) { return s.capability(); });
  if (!caps) return std::unexpected("CAPABILITY: " + caps.error());

  Action action(session, rq);
  auto target = action.choose_message(mailbox->uid_validity);
  if (!target) return std::unexpected(target.error());
  return action.run(*target, has_atom(*caps, "MOVE"));
}

}  // namespace imap
