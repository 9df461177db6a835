/*
 * Marks unread mail read across INBOX, junk and trash, and moves one sender's INBOX mail to the
 * trash folder. Both operations open their own connection, wrap their server steps in run_imap and
 * send UIDs in the batches uid_batches builds. UIDs only mean something in the mailbox selected at
 * the time, so a SELECT comes before each search and the changes that follow it. The sender path
 * validates the address, drops out on stale kept marks, narrows by a server search, confirms each
 * From header, and only then moves or copies. add_taken works out from each answer which UIDs the
 * result may name.
 */
#include "imap/sweep.h"

#include "imap/actions.h"
#include "imap/analysis.h"
#include "imap/fetch.h"
#include "account_list/provider_kinds.h"
#include "imap/recipients.h"
#include "platform/imap_client/ascii.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <variant>

namespace imap {

namespace {

template <class T>
using Result = std::expected<T, std::string>;

// The attribute is tried on the whole list before any name, so a marked folder wins wherever it
// stands. In the second pass the order of `names` decides, not the order of the mailboxes: with
// "Spam" listed before "Junk", the wanted name "junk" comes first and "Junk" is returned. Whole
// names are compared, so a folder nested under another does not match by its last part.
std::optional<std::string> pick(const std::vector<imap_client::ListData>& mailboxes, std::string_view attribute,
                                std::initializer_list<std::string_view> names) {
  for (const auto& m : mailboxes)
    if (std::ranges::find(m.flags, attribute) != m.flags.end()) return m.name;
  for (std::string_view wanted : names)
    for (const auto& m : mailboxes)
      if (imap_client::ascii::iequals(m.name, wanted)) return m.name;
  return std::nullopt;
}

std::string describe(const std::optional<std::string>& folder) {
  return folder ? fmt::format("Some(\"{}\")", *folder) : std::string("None");
}

bool has_atom(const std::vector<std::string>& capabilities, std::string_view atom) {
  return std::ranges::any_of(capabilities, [&](const std::string& c) { return imap_client::ascii::iequals(c, atom); });
}

// A failed CAPABILITY counts as the atom being absent. The caller then takes the plainer route
// (copy instead of move, no expunge) rather than failing.
bool capability_has(Session& session, std::string_view atom) {
  auto caps = run_imap("CAPABILITY", session, [](Session& s) -> Result<std::vector<std::string>> {
    auto r = s.capability();
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
  });
  return caps && has_atom(*caps, atom);
}

// A sender that can only ever match one exact address: no controls, ASCII,
// a local part and a domain. Double quotes are dropped, as the search
// string could not carry them anyway.
Result<std::string> checked_sender(std::string_view raw) {
  // Used only as a check here: the converted name is dropped and just the refusal matters.
  if (auto refused = imap_client::MailboxName::from_utf8(raw, "sender address"); !refused)
    return std::unexpected(refused.error());
  std::string sender;
  for (char c : raw)
    if (c != '"') sender += c;
  // Trims blanks at both ends. An input of nothing but blanks or quotes gives npos, which must not
  // reach substr; it becomes an empty string and is refused below for having no '@'.
  auto first = sender.find_first_not_of(" \t");
  auto last = sender.find_last_not_of(" \t");
  sender = first == std::string::npos ? std::string() : sender.substr(first, last - first + 1);
  for (unsigned char c : sender)
    if (c >= 0x80) return std::unexpected(std::string("Invalid sender address: only ASCII addresses can be searched"));
  auto at = sender.find('@');
  // Exactly one '@' with something on each side, and no blank inside. "a@b" has at = 1 and size 3,
  // so it passes; "@b" fails on at > 0, and "a@" fails because at + 1 equals the size.
  bool whole = at != std::string::npos && at > 0 && at + 1 < sender.size() &&
               sender.find('@', at + 1) == std::string::npos && sender.find_first_of(" \t") == std::string::npos;
  if (!whole)
    return std::unexpected(std::string("Invalid sender address: a full address with a local part and a domain is required"));
  return sender;
}

// The UIDs among `candidates` whose From names exactly `target` (lower case).
Result<std::vector<std::uint32_t>> exact_sender_uids(Session& session, const std::vector<std::uint32_t>& candidates,
                                                     const std::string& target) {
  std::vector<std::uint32_t> matched;
  for (const auto& batch : uid_batches(candidates)) {
    // PEEK keeps the fetch from setting \Seen on mail that may turn out to be someone else's. UID
    // is asked for so that each answer can be tied to its message.
    auto fetched = fetch_bulk_uids(session, batch, "(UID BODY.PEEK[HEADER.FIELDS (FROM)])");
    // One failed batch fails the whole check, so the caller never goes on to move mail from a
    // half-checked list.
    if (!fetched) return std::unexpected(fetched.error());
    for (const auto& f : *fetched) {
      const std::string* header = fetched_header_block(f);
      // A message that cannot be identified or whose header is absent is left out, and so stays in
      // INBOX. The same goes below for a From that does not name exactly one address.
      if (!f.uid || !header) continue;
      auto from = single_from_address(parse_header_raw(*header, "from"));
      if (from && *from == target) matched.push_back(*f.uid);
    }
  }
  // The same message answered twice must count once: the caller cuts this list into batches and
  // add_taken compares its size with the number of expunges.
  std::ranges::sort(matched);
  auto [first, last] = std::ranges::unique(matched);
  matched.erase(first, last);
  return matched;
}

}  // namespace

// Takes its own copy, since it sorts. 1,201 UIDs give three sets of 500, 500 and 201; none give an
// empty result, so the callers' loops send nothing. Duplicates are not removed here.
std::vector<std::string> uid_batches(std::vector<std::uint32_t> uids) {
  std::ranges::sort(uids);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < uids.size(); i += kUidBatchSize) {
    std::vector<std::uint32_t> part(uids.begin() + static_cast<std::ptrdiff_t>(i),
                                    uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), i + kUidBatchSize)));
    out.push_back(id_set(part));
  }
  return out;
}

SweepFolders find_sweep_folders(const std::vector<imap_client::ListData>& mailboxes) {
  return {pick(mailboxes, "\\Junk", {"junk", "spam", "junk email", "junk e-mail", "bulk mail"}),
          pick(mailboxes, "\\Trash", {"trash", "deleted messages", "deleted items"})};
}

// The count returned is what the search found, not what the server confirmed as changed. A batch
// that fails ends the call with an error, while the batches before it stay marked.
Result<std::uint32_t> mark_unseen_in_mailbox(Session& session, std::string_view mailbox) {
  auto name = imap_mailbox(mailbox);
  if (!name) return std::unexpected(fmt::format("SELECT {}: {}", mailbox, name.error()));
  auto selected = run_imap("SELECT", session, [&](Session& s) -> Result<void> {
    auto r = s.select(*name);
    if (!r) return std::unexpected(r.error().message);
    return {};
  });
  if (!selected) return std::unexpected(fmt::format("SELECT {}: {}", mailbox, selected.error()));
  auto unseen = run_imap("UID SEARCH", session, [](Session& s) -> Result<std::vector<std::uint32_t>> {
    auto r = s.uid_search("UNSEEN");
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
  });
  if (!unseen) return std::unexpected(fmt::format("UID SEARCH UNSEEN {}: {}", mailbox, unseen.error()));
  for (const auto& batch : uid_batches(*unseen)) {
    auto stored = run_imap("UID STORE", session, [&](Session& s) -> Result<void> {
      // "+FLAGS" adds \Seen and leaves the message's other flags alone; a plain "FLAGS" would
      // replace them.
      auto r = s.uid_store(batch, "+FLAGS (\\Seen)");
      if (!r) return std::unexpected(r.error().message);
      return {};
    });
    if (!stored) return std::unexpected(fmt::format("UID STORE seen {}: {}", mailbox, stored.error()));
  }
  return static_cast<std::uint32_t>(unseen->size());
}

Result<std::uint32_t> mark_unseen_messages_read_sync(std::string_view email, std::string_view password) {
  auto connection = connect_sync_inner(email, password);
  if (!connection) return std::unexpected(connection.error());
  connection->socket.close();
  Session& session = connection->session;

  // INBOX goes first because its failure is the one mailbox failure that ends the sweep. With 12
  // unread here, no junk folder and 3 unread in trash, the result is 15.
  auto inbox = mark_unseen_in_mailbox(session, "INBOX");
  if (!inbox) return inbox;
  std::uint32_t total = *inbox;

  auto listed = run_imap("LIST", session, [](Session& s) -> Result<std::vector<imap_client::ListData>> {
    auto r = s.list("", "*");
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
  });
  // A failed LIST is treated like a list without either folder: both are logged as missing below
  // and the INBOX count is still returned.
  SweepFolders folders = listed ? find_sweep_folders(*listed) : SweepFolders{};
  log_imap("sweep.discovery", std::nullopt, email,
           fmt::format("junk={} trash={}", describe(folders.junk), describe(folders.trash)));

  // Pairs hold pointers to the optionals, so `!*folder` asks whether the folder was found and
  // `**folder` is its name.
  for (auto [label, folder] : {std::pair{"junk", &folders.junk}, std::pair{"trash", &folders.trash}}) {
    if (!*folder) {
      log_imap(fmt::format("sweep.{}.missing", label), std::nullopt, email,
               "server did not advertise SPECIAL-USE folder");
      continue;
    }
    auto swept = mark_unseen_in_mailbox(session, **folder);
    if (!swept) {
      log_imap(fmt::format("sweep.{}.error", label), std::nullopt, email, fmt::format("{}: {}", **folder, swept.error()));
      continue;
    }
    log_imap(fmt::format("sweep.{}.marked", label), std::nullopt, email, fmt::format("{} count={}", **folder, *swept));
    total += *swept;
  }
  return total;
}

std::optional<std::string> single_from_address(std::string_view from_value) {
  auto addresses = extract_sent_recipients(from_value);
  if (addresses.size() != 1) return std::nullopt;
  return addresses.front();
}

// The UIDs of `batch` (the UID set `set`) that a UID MOVE or UID COPY answer
// shows taken; a UID that has left INBOX since it was found is skipped by
// the server without an error, and a COPYUID naming UIDs not asked for
// names nothing more. COPYUID is only a SHOULD; without it a search tells:
// a copied UID still in INBOX was there to copy, and the UIDs a move took
// from INBOX are named only when the answer reports that many expunges
// (else which of them left with the move is unknown, and none is named).
Result<void> add_taken(Session& session, const imap_client::CommandResult& answer, bool move,
                       const std::vector<std::uint32_t>& batch, const std::string& set,
                       std::vector<std::uint32_t>& taken) {
  // Walks the batch rather than the answer's set, which keeps foreign UIDs out: for a batch of 4,
  // 7, 9 and sources naming 4, 9 and 12, only 4 and 9 are added.
  if (auto sources = copyuid_sources(answer)) {
    for (auto uid : batch)
      if (in_uid_set(*sources, uid)) taken.push_back(uid);
    return {};
  }
  auto hits = run_imap("UID SEARCH", session, [&](Session& s) -> Result<std::vector<std::uint32_t>> {
    auto r = s.uid_search("UID " + set);
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
  });
  if (!hits) return std::unexpected("UID SEARCH after the trash: " + hits.error());
  const std::set<std::uint32_t> in_inbox(hits->begin(), hits->end());
  std::vector<std::uint32_t> shown;
  // The comparison flips with the command. If the batch is 4, 7, 9 and the search finds only 7, a
  // move shows 4 and 9 (gone from INBOX), while a copy shows 7 (still there).
  for (auto uid : batch)
    if (in_inbox.contains(uid) != move) shown.push_back(uid);
  if (move) {
    const auto expunged = std::ranges::count_if(answer.untagged, [](const imap_client::Response& r) {
      const auto* count = std::get_if<imap_client::MessageCount>(&r);
      return count && count->kind == imap_client::MessageCount::Kind::expunge;
    });
    // With 4 and 9 gone but a single expunge reported, one of them had left earlier and nothing
    // tells which. Adding neither is still a success, so the caller carries on with the next
    // batch.
    if (static_cast<std::size_t>(expunged) < shown.size()) return {};
  }
  taken.insert(taken.end(), shown.begin(), shown.end());
  return {};
}

Result<TrashedUids> trash_inbox_messages_from_sender_sync(std::string_view email, std::string_view password,
                                                            std::string_view provider, std::string_view sender_raw,
                                                            const KeptUids& kept) {
  // Refused before connecting: nothing on the server is needed to know.
  auto sender = checked_sender(sender_raw);
  if (!sender) return std::unexpected(sender.error());

  auto connection = connect_sync_inner(email, password);
  if (!connection) return std::unexpected(connection.error());
  connection->socket.close();
  Session& session = connection->session;

  // Built once and static, which also lets the lambda below use it without a capture.
  static const auto inbox = *imap_client::MailboxName::from_utf8("INBOX");
  auto selected = run_imap("SELECT", session, [](Session& s) -> Result<void> {
    auto r = s.select(inbox);
    if (!r) return std::unexpected(r.error().message);
    return {};
  });
  if (!selected) return std::unexpected("SELECT: " + selected.error());
  // Read after the SELECT, which is what reports it. Every early return below hands this back with
  // an empty list, meaning nothing was moved.
  TrashedUids out{session.selected_uid_validity(), {}};
  // A kept UID of an older UIDVALIDITY may name any message now.
  if (auto stale = std::ranges::find_if(kept, [&](const auto& k) { return k.first != out.uid_validity; }); stale != kept.end()) {
    log_imap("trash_sender.kept_unmatched", std::nullopt, email,
             fmt::format("provider={} uidvalidity={} kept_uidvalidity={} reason=kept marks no longer match INBOX", provider,
                         out.uid_validity ? std::to_string(*out.uid_validity) : std::string("none"), stale->first));
    // A success with no UIDs, not an error. A server that gave no UIDVALIDITY also ends here when
    // anything is kept, which is why the value can be dereferenced further down when kept marks
    // are applied.
    return out;
  }

  std::string criteria = "FROM " + imap_client::quote(*sender);
  auto hits = run_imap("UID SEARCH FROM", session, [&](Session& s) -> Result<std::vector<std::uint32_t>> {
    auto r = s.uid_search(criteria);
    if (!r) return std::unexpected("UID SEARCH FROM failed: " + r.error().message);
    return std::move(*r);
  });
  if (!hits) return std::unexpected(hits.error());
  // Leaving here, and again once the candidates are filtered, avoids creating a trash folder when
  // there is nothing to put in it.
  if (hits->empty()) return out;

  // The FROM search matches substrings of the whole header: "a@b.com" also
  // finds "ana@b.com", and a display name can carry any address.
  auto uids = exact_sender_uids(session, *hits, imap_client::ascii::lower(*sender));
  if (!uids) return std::unexpected(uids.error());
  // Every kept mark is under INBOX's UIDVALIDITY here.
  if (!kept.empty()) std::erase_if(*uids, [&](std::uint32_t uid) { return kept.contains({*out.uid_validity, uid}); });
  if (uids->empty()) return out;

  std::string trash_name = accounts::provider_trash_folder_name(provider);
  auto trash = imap_mailbox(trash_name);
  if (!trash) return std::unexpected(trash.error());
  (void)run_imap("CREATE", session, [&](Session& s) -> Result<void> {
    auto r = s.create(*trash);  // it may exist already
    if (!r) return std::unexpected(r.error().message);
    return {};
  });
  bool supports_move = capability_has(session, "MOVE");
  bool supports_uidplus = capability_has(session, "UIDPLUS");

  bool flagged_without_expunge = false;
  // Returns the full answer instead of plain success, because add_taken reads the COPYUID and the
  // untagged expunges from it.
  auto run_command = [&](std::string_view label, std::string_view command, const std::string& batch) {
    return run_imap(label, session, [&](Session& s) -> Result<imap_client::CommandResult> {
      auto r = s.run_command(fmt::format("{} {} {}", command, batch, trash->wire()));
      if (!r) return std::unexpected(r.error().message);
      return std::move(*r);
    });
  };
  // Repeats the sort and the cuts of uid_batches so that `part` holds the very UIDs written in
  // `batch`. With 501 UIDs the first round takes 500 from position 0, the second takes 1 from
  // position 500. A change to the batching there has to be made here too.
  std::vector<std::uint32_t> sorted = *uids;
  std::ranges::sort(sorted);
  std::size_t at = 0;
  for (const auto& batch : uid_batches(*uids)) {
    const std::size_t size = std::min(kUidBatchSize, sorted.size() - at);
    const std::vector<std::uint32_t> part(sorted.begin() + static_cast<std::ptrdiff_t>(at),
                                          sorted.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
    // A move removes the originals itself, so success skips the flagging and expunging. A refused
    // move falls through to the copy for the same batch, and the next batch tries the move again.
    if (supports_move) {
      auto moved = run_command("UID MOVE", "UID MOVE", batch);
      if (moved) {
        if (auto shown = add_taken(session, *moved, true, part, batch, out.uids); !shown)
          return std::unexpected(shown.error());
        continue;
      }
    }
    // The copy must succeed before anything is flagged: returning here leaves this batch's
    // originals untouched in INBOX.
    auto copied = run_command("UID COPY", "UID COPY", batch);
    if (!copied) return std::unexpected(fmt::format("UID COPY to {}: {}", trash_name, copied.error()));
    // Has to run before the expunge: without a COPYUID, add_taken looks for the copied UIDs still
    // in INBOX, and after the expunge they would no longer be found.
    if (auto shown = add_taken(session, *copied, false, part, batch, out.uids); !shown)
      return std::unexpected(shown.error());
    auto deleted = run_imap("UID STORE", session, [&](Session& s) -> Result<void> {
      auto r = s.uid_store(batch, "+FLAGS (\\Deleted)");
      if (!r) return std::unexpected(r.error().message);
      return {};
    });
    if (!deleted) return std::unexpected("UID STORE deleted: " + deleted.error());
    if (!supports_uidplus) {
      flagged_without_expunge = true;
      continue;
    }
    auto gone = run_imap("UID EXPUNGE", session, [&](Session& s) -> Result<void> {
      // Limited to this batch's UIDs, so other messages flagged \Deleted in INBOX are not removed
      // with them.
      auto r = s.uid_expunge(batch);
      if (!r) return std::unexpected(r.error().message);
      return {};
    });
    if (!gone) return std::unexpected("UID EXPUNGE: " + gone.error());
  }
  // A plain EXPUNGE would also remove mail that someone else flagged
  // \Deleted; without UIDPLUS the copied messages stay flagged instead.
  if (flagged_without_expunge)
    log_imap("trash_sender.expunge_skipped", std::nullopt, email,
             fmt::format("provider={} flagged={} reason=no UIDPLUS", provider, uids->size()));
  return out;
}

}  // namespace imap
