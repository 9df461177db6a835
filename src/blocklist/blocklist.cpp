#include "blocklist/blocklist.h"

#include "platform/runtime/runtime.h"

#include <mutex>

namespace blocklist {

namespace {

std::mutex settings_mutex;
BlocklistSettings current_settings;

}  // namespace

BlocklistSettings blocklist_settings() {
  std::lock_guard lock(settings_mutex);
  return current_settings;
}

void set_blocklist_settings(BlocklistSettings settings) {
  std::lock_guard lock(settings_mutex);
  current_settings = std::move(settings);
}

std::expected<Verdict, std::string> verdict_of(const dns::AAnswer& answer) {
  if (answer.kind != dns::AAnswer::Kind::Addresses) return Verdict::NotListed;
  bool listed = false;
  for (const auto& a : answer.addresses) {
    // 127.255.255.0/24 refuses the query (a public resolver, too many
    // queries); 127.0.1.255 answers a query the list does not serve.
    if (a.starts_with("127.255.255.") || a == "127.0.1.255")
      return std::unexpected("the block list refused the query with " + a);
    // Outside the loopback block the answer is not the list's own: a
    // resolver that answers every name with an address of its choosing.
    if (!a.starts_with("127.")) return std::unexpected("the resolver answered " + a + ", which is no answer of the block list");
    if (a.starts_with("127.0.1.")) listed = true;
  }
  return listed ? Verdict::Listed : Verdict::NotListed;
}

std::expected<std::string, std::string> query_domain(std::string_view domain) {
  // A trailing dot only says the name is whole.
  if (domain.ends_with('.')) domain.remove_suffix(1);
  std::string out;
  std::size_t label = 0;
  for (char c : domain) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool ok = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_';
    if (l == '.') {
      if (label == 0) return std::unexpected("not a domain name");
      label = 0;
    } else if (!ok || ++label > 63) {
      return std::unexpected("not a domain name");
    }
    out += l;
  }
  if (out.empty() || label == 0 || out.size() > 200) return std::unexpected("not a domain name");
  return out;
}

asio::awaitable<std::expected<Verdict, Unchecked>> check_domain(std::string domain) {
  auto name = query_domain(domain);
  if (!name) co_return std::unexpected(Unchecked{name.error(), false});
  BlocklistSettings s = blocklist_settings();
  if (!s.enabled) co_return std::unexpected(Unchecked{"no resolver to ask", true});
  auto job = [query = *name + "." + s.zone, resolver = s.resolver] { return dns::query_a(query, resolver); };
  auto answer = co_await rt::on_blocking(std::move(job));
  if (!answer) co_return std::unexpected(Unchecked{answer.error(), true});
  auto verdict = verdict_of(*answer);
  if (!verdict) co_return std::unexpected(Unchecked{verdict.error(), true});
  co_return *verdict;
}

}  // namespace blocklist
