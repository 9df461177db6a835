#include "platform/peer_owner/peer_owner.h"

#include "platform/runtime/runtime.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/generic/raw_protocol.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace peer_owner {

namespace {

constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
const std::string kNoSuchSocket = "no such socket";
// The kernel answers at once; these only bound a wait that never ends: the
// diagnostics' share of a look-up, and the whole of it, tables included.
constexpr std::chrono::milliseconds kDiagnosticsWithin{200};
constexpr std::chrono::milliseconds kLookupWithin{2'000};
// Diagnostics that once gave no answer in time are not waited for again for
// this long: under a flood every look-up would spend their whole share
// before it reached the tables.
constexpr std::chrono::seconds kSilenceRemembered{60};
std::atomic<Clock::rep> silent_until{Clock::time_point::min().time_since_epoch().count()};
std::atomic<std::uint64_t> diagnostics_waits{0};
std::atomic<std::uint64_t> readings{0};
const std::string kSilent = "the socket diagnostics gave no answer in time";

// The address as the kernel's table holds it: a v4 address in the first
// word, a v6 one in all four (a v4-mapped v6 address as the v4 one, as a
// connection to a v4 listener is kept).
void put_address(const asio::ip::address& address, std::uint32_t (&out)[4], std::uint8_t& family) {
  asio::ip::address a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::memset(out, 0, sizeof out);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), b.size());
    family = AF_INET;
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), b.size());
    family = AF_INET6;
  }
}

// Whether an address of the kernel's answer is the asked one; a dual-stack
// socket on a v4 connection answers with the v4-mapped form.
bool same_address(const std::uint32_t (&answered)[4], std::uint8_t family, const std::uint32_t (&asked)[4],
                  std::uint8_t asked_family) {
  if (family == asked_family) return std::memcmp(answered, asked, asked_family == AF_INET ? 4 : 16) == 0;
  return family == AF_INET6 && asked_family == AF_INET && answered[0] == 0 && answered[1] == 0 &&
         answered[2] == htonl(0xffff) && answered[3] == asked[0];
}

#ifdef TANDREL_TEST_BUILD
std::atomic<DiagnosticsFault> injected_fault{DiagnosticsFault::None};
#endif

}  // namespace

#ifdef TANDREL_TEST_BUILD
void inject_diagnostics_fault(DiagnosticsFault fault) {
  injected_fault = fault;
  silent_until = Clock::time_point::min().time_since_epoch().count();
}
std::uint64_t diagnostics_waits_so_far() { return diagnostics_waits.load(); }
#endif

bool SocketOwner::established() const { return state == TCP_ESTABLISHED; }

LookupBound lookup_bound_from(Clock::time_point start) { return {start + kDiagnosticsWithin, start + kLookupWithin}; }

std::uint64_t table_readings() { return readings.load(); }

asio::awaitable<std::expected<SocketOwner, std::string>> socket_owner(asio::ip::tcp::endpoint local,
                                                                      asio::ip::tcp::endpoint remote) {
  co_return co_await socket_owner(local, remote, Clock::now() + kLookupWithin);
}

asio::awaitable<std::expected<SocketOwner, std::string>> socket_owner(asio::ip::tcp::endpoint local,
                                                                      asio::ip::tcp::endpoint remote,
                                                                      Clock::time_point answer_by) {
  auto ex = co_await asio::this_coro::executor;
  if (Clock::now().time_since_epoch().count() < silent_until.load()) co_return std::unexpected(kSilent);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } request{};
  std::uint8_t local_family = 0, remote_family = 0;
  put_address(local.address(), request.req.id.idiag_src, local_family);
  put_address(remote.address(), request.req.id.idiag_dst, remote_family);
  if (local_family != remote_family) co_return std::unexpected(kNoSuchSocket);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, no dump of the table
  request.header.nlmsg_seq = 1;
  request.req.sdiag_family = local_family;
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = ~0u;
  request.req.id.idiag_sport = htons(local.port());
  request.req.id.idiag_dport = htons(remote.port());
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  bool send = true;
#ifdef TANDREL_TEST_BUILD
  switch (injected_fault.load()) {
    case DiagnosticsFault::None: break;
    case DiagnosticsFault::Silent: send = false; break;
    case DiagnosticsFault::Refused:
      co_return std::unexpected(std::string("the socket diagnostics could not be opened: Operation not permitted"));
    case DiagnosticsFault::NoSuchSocket: co_return std::unexpected(kNoSuchSocket);
  }
#endif
  asio::generic::raw_protocol protocol(AF_NETLINK, NETLINK_SOCK_DIAG);
  asio::generic::raw_protocol::socket diag(ex);
  std::error_code ec;
  diag.open(protocol, ec);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (!ec) diag.connect(asio::generic::raw_protocol::endpoint(&kernel, sizeof kernel, NETLINK_SOCK_DIAG), ec);
  if (ec) co_return std::unexpected("the socket diagnostics could not be opened: " + ec.message());
  if (send) {
    auto [sent_ec, sent] = co_await diag.async_send(asio::buffer(&request, sizeof request), tuple_awaitable);
    if (sent_ec) co_return std::unexpected("the socket diagnostics refused the request: " + sent_ec.message());
  }

  alignas(nlmsghdr) std::array<char, 8192> buf{};
  // The kernel answers within the send: an answer already there is read
  // whatever is left of the bound, which may have run out.
  std::error_code recv_ec;
  diag.non_blocking(true, recv_ec);
  std::size_t n = recv_ec ? 0 : diag.receive(asio::buffer(buf), 0, recv_ec);
  if (recv_ec == asio::error::would_block || recv_ec == asio::error::try_again || !diag.non_blocking()) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(ex, answer_by);
    diagnostics_waits.fetch_add(1);
    auto either =
        co_await (diag.async_receive(asio::buffer(buf), tuple_awaitable) || timer.async_wait(tuple_awaitable));
    if (either.index() == 1) {
      silent_until = (Clock::now() + kSilenceRemembered).time_since_epoch().count();
      co_return std::unexpected(kSilent);
    }
    std::tie(recv_ec, n) = std::get<0>(either);
  }
  if (recv_ec) co_return std::unexpected("the socket diagnostics gave no answer: " + recv_ec.message());
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && err->error == -ENOENT)
        co_return std::unexpected(kNoSuchSocket);
      int code = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -err->error : EPROTO;
      co_return std::unexpected("the socket diagnostics failed: " + std::string(std::strerror(code)));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel may answer with a listening socket on the asked local end
    // when no connection has that pair: only the pair itself counts.
    if (msg->id.idiag_sport != request.req.id.idiag_sport || msg->id.idiag_dport != request.req.id.idiag_dport ||
        !same_address(msg->id.idiag_src, msg->idiag_family, request.req.id.idiag_src, local_family) ||
        !same_address(msg->id.idiag_dst, msg->idiag_family, request.req.id.idiag_dst, local_family))
      co_return std::unexpected(kNoSuchSocket);
    co_return SocketOwner{msg->idiag_uid, msg->idiag_state};
  }
  co_return std::unexpected(std::string("the socket diagnostics answered nothing readable"));
}

namespace {

// One address of a table line ("0100007F:D431"): each 32-bit word of the
// address as it lies in memory, then the port.
std::optional<asio::ip::tcp::endpoint> table_endpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  unsigned char bytes[16];
  for (std::size_t word = 0; word < colon / 8; ++word) {
    std::uint32_t v = 0;
    if (std::sscanf(std::string(text.substr(word * 8, 8)).c_str(), "%8x", &v) != 1) return std::nullopt;
    std::memcpy(bytes + word * 4, &v, 4);
  }
  unsigned port = 0;
  if (std::sscanf(std::string(text.substr(colon + 1)).c_str(), "%4x", &port) != 1) return std::nullopt;
  asio::ip::address address;
  if (colon == 8) {
    asio::ip::address_v4::bytes_type b;
    std::copy(bytes, bytes + 4, b.begin());
    address = asio::ip::address_v4(b);
  } else {
    asio::ip::address_v6::bytes_type b;
    std::copy(bytes, bytes + 16, b.begin());
    auto v6 = asio::ip::address_v6(b);
    address = v6.is_v4_mapped() ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6)) : v6;
  }
  return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

asio::ip::tcp::endpoint unmapped(const asio::ip::tcp::endpoint& e) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return {a, e.port()};
}

using SocketPair = std::pair<asio::ip::tcp::endpoint, asio::ip::tcp::endpoint>;  // local, remote

// The owners of many pairs from one reading of the tables, in their order.
std::vector<std::expected<SocketOwner, std::string>> socket_owners_from_tables(const std::vector<SocketPair>& pairs) {
  // Each line is looked up among the pairs, not compared with each: many
  // questions at once cost about as much as one.
  std::map<SocketPair, std::vector<std::size_t>> wanted;
  for (std::size_t i = 0; i < pairs.size(); ++i) wanted[{unmapped(pairs[i].first), unmapped(pairs[i].second)}].push_back(i);
  std::vector<std::optional<SocketOwner>> found(pairs.size());
  std::size_t left = pairs.size();
  bool read_one = false;
  readings.fetch_add(1);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (left == 0) break;
    std::FILE* f = std::fopen(table, "re");
    if (!f) continue;
    read_one = true;
    char line[512];
    while (left > 0 && std::fgets(line, sizeof line, f)) {
      char l[64], r[64];
      unsigned state = 0, uid = 0;
      if (std::sscanf(line, " %*u: %63s %63s %x %*s %*s %*s %u", l, r, &state, &uid) != 4) continue;
      const auto from = table_endpoint(l), to = table_endpoint(r);
      if (!from || !to) continue;
      auto asked = wanted.find({*from, *to});
      if (asked == wanted.end()) continue;
      for (std::size_t i : asked->second) found[i] = SocketOwner{uid, static_cast<std::uint8_t>(state)};
      left -= asked->second.size();
      wanted.erase(asked);
    }
    std::fclose(f);
  }
  std::vector<std::expected<SocketOwner, std::string>> out;
  for (const auto& owner : found) {
    if (owner) out.emplace_back(*owner);
    else if (!read_one) out.emplace_back(std::unexpected(std::string("the TCP tables could not be read")));
    else out.emplace_back(std::unexpected(kNoSuchSocket));
  }
  return out;
}

}  // namespace

std::expected<SocketOwner, std::string> socket_owner_from_tables(const asio::ip::tcp::endpoint& local,
                                                                 const asio::ip::tcp::endpoint& remote) {
  return std::move(socket_owners_from_tables({{local, remote}}).front());
}

namespace {

using TableAnswer = std::expected<SocketOwner, std::string>;

// The pairs waiting for the tables, and whether a reading is under way. One
// reading at a time answers every pair asked before it began: a flood of
// questions costs one reading after another, never one each, and holds at
// most one thread of the local pool: the tables are files, and network waits
// that fill the blocking pool must not keep a sign-in's redirect unanswered.
struct TableReader {
  struct Ask {
    SocketPair pair;
    std::move_only_function<void(TableAnswer)> answer;
  };
  std::mutex mutex;
  std::vector<Ask> asked;
  bool reading = false;
};

TableReader& table_reader() {
  // Never destroyed: a reading may still run at exit.
  static auto* reader = new TableReader;
  return *reader;
}

void read_tables_for_the_asked() {
  auto& reader = table_reader();
  for (;;) {
    std::vector<TableReader::Ask> batch;
    {
      std::lock_guard lock(reader.mutex);
      if (reader.asked.empty()) {
        reader.reading = false;
        return;
      }
      batch.swap(reader.asked);
    }
    std::vector<SocketPair> pairs;
    for (const auto& ask : batch) pairs.push_back(ask.pair);
    auto answers = socket_owners_from_tables(pairs);
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].answer(std::move(answers[i]));
  }
}

// The owner from the tables, read on the local pool, waited for until
// `by`; the caller resumes on its own executor.
asio::awaitable<TableAnswer> owner_from_tables(SocketPair pair, Clock::time_point by) {
  auto ex = co_await asio::this_coro::executor;
  // The answer wakes the waiter on its own executor; one that comes after
  // `by` finds nobody waiting.
  struct Pending {
    explicit Pending(const asio::any_io_executor& e, Clock::time_point by) : wake(e, by) {}
    asio::steady_timer wake;
    std::optional<TableAnswer> answer;
  };
  auto pending = std::make_shared<Pending>(ex, by);
  auto& reader = table_reader();
  bool start = false;
  {
    std::lock_guard lock(reader.mutex);
    // The caller's executor counts the question as work until answered.
    auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    reader.asked.push_back({std::move(pair), [pending, tracked](TableAnswer answer) {
                              asio::post(tracked, [pending, answer = std::move(answer)]() mutable {
                                pending->answer = std::move(answer);
                                pending->wake.cancel();
                              });
                            }});
    start = !std::exchange(reader.reading, true);
  }
  if (start) asio::post(rt::runtime().local(), read_tables_for_the_asked);
  if (!pending->answer) (void)co_await pending->wake.async_wait(tuple_awaitable);
  if (!pending->answer) co_return std::unexpected(std::string("the TCP tables gave no answer in time"));
  co_return std::move(*pending->answer);
}

}  // namespace

namespace {

bool still_open(asio::ip::tcp::socket& accepted) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(accepted.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         info.tcpi_state == TCP_ESTABLISHED;
}

}  // namespace

asio::awaitable<QuickOwner> quick_owner(asio::ip::tcp::socket& accepted, LookupBound bound) {
  std::error_code ec;
  auto peer = accepted.remote_endpoint(ec);
  if (ec) co_return QuickOwner::Unknown;
  auto self = accepted.local_endpoint(ec);
  if (ec || !still_open(accepted)) co_return QuickOwner::Unknown;
  auto owner = co_await socket_owner(peer, self, bound.diagnostics_by);
  if (!owner || !owner->established() || !still_open(accepted)) co_return QuickOwner::Unknown;
  co_return owner->uid == static_cast<unsigned>(::geteuid()) ? QuickOwner::OwnUser : QuickOwner::OtherUser;
}

asio::awaitable<std::expected<bool, std::string>> peer_is_own_user(asio::ip::tcp::socket& accepted) {
  co_return co_await peer_is_own_user(accepted, lookup_bound_from(Clock::now()));
}

asio::awaitable<std::expected<bool, std::string>> peer_is_own_user(asio::ip::tcp::socket& accepted,
                                                                   LookupBound bound) {
  std::error_code ec;
  auto peer = accepted.remote_endpoint(ec);
  if (ec) co_return false;
  auto self = accepted.local_endpoint(ec);
  if (ec) co_return false;
  // The accepted end first, whatever the diagnostics can do: once the peer
  // closed or reset its end, it is no open socket of anyone's, and a flood
  // of such connections never reaches the diagnostics or the tables.
  if (!still_open(accepted)) co_return false;
  auto owner = co_await socket_owner(peer, self, bound.diagnostics_by);
  bool unanswered = !owner && owner.error() != kNoSuchSocket;
  // A kernel without the TCP part of the diagnostics answers "no such
  // socket" too: asking for the accepted end tells which it was.
  if (!owner && !unanswered) unanswered = !co_await socket_owner(self, peer, bound.diagnostics_by);
  if (unanswered) {
    // Reading the tables takes as long as they are big: never on the
    // caller's strand, and shared by every question asked meanwhile. A
    // request that came late, after the bound from its accept, still gives
    // them their share.
    const auto tables_by = std::max(bound.by, Clock::now() + (kLookupWithin - kDiagnosticsWithin));
    auto from_tables = co_await owner_from_tables({peer, self}, tables_by);
    if (!from_tables && from_tables.error() != kNoSuchSocket)
      co_return std::unexpected(owner.error() + "; " + from_tables.error());
    owner = std::move(from_tables);
  }
  if (!owner || !owner->established() || owner->uid != static_cast<unsigned>(::geteuid())) co_return false;
  // A peer that reset meanwhile frees the pair for a new socket, perhaps of
  // this user, which the answer then named: only an end still open now
  // shows that the answer was about this connection.
  co_return still_open(accepted);
}

}  // namespace peer_owner
