// inbox_cleaner_saved_scan: the Inbox Cleaner's saved scan in the data folder
// (too large for the page's local storage). The file work runs on the local
// pool or the saved scan's lane, never on the GUI thread and never behind
// stalled network work.
#include "app/commands.h"

#include "inbox_cleaner/kept_bodies.h"
#include "inbox_cleaner/saved_scan.h"
#include "platform/runtime/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

namespace app {

namespace {

constexpr const char* kCommand = "inbox_cleaner_saved_scan";

// The interface's key of a message (inboxCleanerMessageKey): the provider's
// own identity, a UID with its validity or the provider's message id. A
// message known only by its sequence number keeps no body.
std::optional<std::string> scan_key(const accounts::InboxMessage& m) {
  if (m.uid)
    return fmt::format("{}:uid:{}:{}", m.account_id, m.uid_validity ? std::to_string(*m.uid_validity) : "none", *m.uid);
  if (m.message_id && !m.message_id->empty()) return fmt::format("{}:id:{}", m.account_id, *m.message_id);
  return std::nullopt;
}

bool is_count(const json& v) { return v.is_number_integer() && v.get<std::int64_t>() >= 0; }

// The list under `key` (empty when absent), each item made by `make` from a
// list of the item's values, which answers nothing for one it refuses.
template <class T, class Make>
std::expected<std::vector<T>, json> list_of(const json& a, const char* key, const char* expected, const Make& make) {
  std::vector<T> out;
  auto it = a.find(key);
  if (it == a.end() || it->is_null()) return out;
  const auto bad = [&] { return std::unexpected(args::invalid_value(kCommand, key, expected)); };
  if (!it->is_array()) return bad();
  out.reserve(it->size());
  for (const auto& item : *it) {
    std::optional<T> made = item.is_array() ? make(item) : std::nullopt;
    if (!made) return bad();
    out.push_back(std::move(*made));
  }
  return out;
}

std::expected<std::vector<inbox_cleaner::ActionRef>, json> action_refs(const json& a) {
  return list_of<inbox_cleaner::ActionRef>(a, "refs", "expected [action, scanned message] pairs",
                                           [](const json& r) -> std::optional<inbox_cleaner::ActionRef> {
                                             if (r.size() != 2 || !is_count(r[0]) || !is_count(r[1])) return std::nullopt;
                                             return inbox_cleaner::ActionRef{r[0].get<std::size_t>(), r[1].get<std::size_t>()};
                                           });
}

std::expected<std::vector<inbox_cleaner::BodyFill>, json> body_fills(const json& a) {
  return list_of<inbox_cleaner::BodyFill>(
      a, "fills", "expected [index, key, length] triples", [](const json& f) -> std::optional<inbox_cleaner::BodyFill> {
        if (f.size() != 3 || !is_count(f[0]) || !f[1].is_string() || !is_count(f[2])) return std::nullopt;
        return inbox_cleaner::BodyFill{f[0].get<std::size_t>(), f[1].get<std::string>(), f[2].get<std::uint64_t>()};
      });
}

// A read asked for in pieces hands the text back a megabyte an answer: one
// answer of many megabytes holds the page for most of a second as it
// arrives. The text read is kept until its last piece is asked for, or the
// next read.
constexpr std::size_t kPiece = std::size_t{1} << 20;
struct PiecedRead {
  std::uint64_t id = 0;
  std::shared_ptr<const std::string> text;
};
std::mutex g_pieced_lock;
PiecedRead g_pieced;  // under g_pieced_lock
std::uint64_t g_pieced_ids = 0;  // under g_pieced_lock

OrderedJson piece_of(const std::string& text, std::size_t from) {
  return OrderedJson{{"text", text.substr(std::min(from, text.size()), kPiece)}};
}

OrderedJson answer_of(inbox_cleaner::SavedScanRead& r, bool in_pieces) {
  OrderedJson out = OrderedJson::object();
  switch (r.state) {
    case inbox_cleaner::SavedScanRead::State::absent: out["state"] = "absent"; break;
    case inbox_cleaner::SavedScanRead::State::stored:
      out["state"] = "stored";
      // With the first answer: the page draws the card from these rather
      // than from actions it would first have to unpack.
      if (r.card)
        out["card"] = {{"head", OrderedJson(r.card->head)},
                       {"actions", r.card->actions},
                       {"mailActions", r.card->mail_actions},
                       {"unsubscribes", r.card->unsubscribes}};
      if (in_pieces && r.text.size() > kPiece) {
        std::lock_guard lock(g_pieced_lock);
        g_pieced = {++g_pieced_ids, std::make_shared<const std::string>(std::move(r.text))};
        out["text"] = g_pieced.text->substr(0, kPiece);
        out["size"] = g_pieced.text->size();
        out["readId"] = g_pieced.id;
        break;
      }
      out["text"] = r.text;
      break;
    case inbox_cleaner::SavedScanRead::State::damaged:
      out["state"] = "damaged";
      out["setAside"] = r.set_aside;
      break;
  }
  return out;
}

asio::awaitable<CommandResult> saved_scan_command(spine::AppHandle h, json a) {
  auto op = args::text(a, "op", kCommand);
  if (!op) co_return std::unexpected(op.error());
  if (*op == "read") {
    auto pieces = args::opt_boolean(a, "inPieces", kCommand);
    if (!pieces) co_return std::unexpected(pieces.error());
    auto card = args::opt_boolean(a, "card", kCommand);
    if (!card) co_return std::unexpected(card.error());
    auto job = [h, card = card->value_or(false)] {
      auto r = inbox_cleaner::read_saved_scan(h);
      if (r && card && r->state == inbox_cleaner::SavedScanRead::State::stored)
        r->card = inbox_cleaner::saved_scan_card(r->text);
      return r;
    };
    auto r = co_await rt::on_local(std::move(job));
    if (!r) co_return std::unexpected(OrderedJson(r.error()));
    co_return answer_of(*r, pieces->value_or(false));
  }
  if (*op == "read_piece") {
    auto id = args::opt_u64(a, "readId", kCommand);
    if (!id) co_return std::unexpected(id.error());
    auto from = args::opt_u64(a, "from", kCommand);
    if (!from) co_return std::unexpected(from.error());
    std::shared_ptr<const std::string> text;
    {
      std::lock_guard lock(g_pieced_lock);
      if (id->has_value() && **id == g_pieced.id) text = g_pieced.text;
      if (text && from->value_or(0) + kPiece >= text->size()) g_pieced = {};
    }
    if (!text) co_return std::unexpected(OrderedJson("The saved scan's read has ended; read it again."));
    co_return piece_of(*text, from->value_or(0));
  }
  // The order of arrival, taken before the hop, decides between two saves.
  const auto ticket = inbox_cleaner::next_ticket();
  if (*op == "save" && a.contains("record")) {
    auto record = args::text(a, "record", kCommand);
    if (!record) co_return std::unexpected(record.error());
    auto fills = body_fills(a);
    if (!fills) co_return std::unexpected(fills.error());
    auto refs = action_refs(a);
    if (!refs) co_return std::unexpected(refs.error());
    // On the lane, after the kept bodies of every fetch answered before.
    auto job = [h, r = std::move(*record), f = std::move(*fills), s = std::move(*refs), ticket] {
      return inbox_cleaner::write_saved_record(h, r, f, s, ticket);
    };
    auto r = co_await rt::on_lane(inbox_cleaner::lane(), std::move(job));
    if (!r) co_return std::unexpected(OrderedJson(r.error()));
    if (r->empty()) co_return OrderedJson(nullptr);
    co_return OrderedJson{{"state", "missing"}, {"missing", *r}};
  }
  if (*op == "save") {
    auto text = args::text(a, "text", kCommand);
    if (!text) co_return std::unexpected(text.error());
    auto job = [h, t = std::move(*text), ticket] { return inbox_cleaner::write_saved_scan(h, t, ticket); };
    auto r = co_await rt::on_local(std::move(job));
    if (!r) co_return std::unexpected(OrderedJson(r.error()));
    co_return OrderedJson(nullptr);
  }
  if (*op == "remove") {
    auto job = [h, ticket] { return inbox_cleaner::remove_saved_scan(h, ticket); };
    auto r = co_await rt::on_local(std::move(job));
    if (!r) co_return std::unexpected(OrderedJson(r.error()));
    co_return OrderedJson(nullptr);
  }
  co_return std::unexpected(args::invalid_value(kCommand, "op", "expected read, read_piece, save or remove"));
}

}  // namespace

void keep_scan_bodies(const spine::AppHandle& h, std::vector<accounts::InboxMessage> fetched, bool continues) {
  auto bodies = std::make_shared<std::vector<inbox_cleaner::FetchedBody>>();
  bodies->reserve(fetched.size());
  for (auto& m : fetched)
    if (auto key = scan_key(m)) bodies->push_back({std::move(*key), std::move(m.body)});
  inbox_cleaner::lane().post([h, bodies, continues] {
    if (auto ok = inbox_cleaner::keep_bodies(h, std::move(*bodies), continues); !ok)
      std::fprintf(stderr, "[tandrel:inbox_cleaner_scan] could not keep the fetched bodies: %s\n", ok.error().c_str());
  });
}

void register_inbox_cleaner_commands(Dispatcher& d) { d.register_task(kCommand, saved_scan_command); }

}  // namespace app
