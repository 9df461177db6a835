// The owner of one TCP socket on this machine, asked of the kernel's socket
// diagnostics (a netlink request for the exact address pair), so the cost of
// a look-up does not grow with the machine's connections.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace peer_owner {

struct SocketOwner {
  unsigned uid = 0;
  // The kernel's TCP state (TCP_ESTABLISHED is 1). A closed connection the
  // kernel keeps only as a time-wait entry reads with uid 0 whatever user
  // made it, and its state is then the time-wait's own (FIN_WAIT2 or
  // TIME_WAIT): only an established socket's uid names its owner.
  std::uint8_t state = 0;
  bool established() const;
};

using Clock = std::chrono::steady_clock;

// One bound for the whole look-up of one connection's owner, however many
// questions it asks: the socket diagnostics are waited for until
// `diagnostics_by` (they answer at once, or never), the tables until `by`.
struct LookupBound {
  Clock::time_point diagnostics_by;
  Clock::time_point by;
};
// The bound of a look-up that starts at `start` (a connection's accept).
LookupBound lookup_bound_from(Clock::time_point start);

// The socket whose own end is `local` and whose other end is `remote`.
// Errors: "no such socket", or why the kernel could not be asked.
asio::awaitable<std::expected<SocketOwner, std::string>> socket_owner(asio::ip::tcp::endpoint local,
                                                                      asio::ip::tcp::endpoint remote,
                                                                      Clock::time_point answer_by);
asio::awaitable<std::expected<SocketOwner, std::string>> socket_owner(asio::ip::tcp::endpoint local,
                                                                      asio::ip::tcp::endpoint remote);

// The same socket read from the kernel's TCP tables (/proc/net/tcp, tcp6),
// for where the socket diagnostics may not be asked (a sandbox refusing the
// netlink socket). Reads up to that one pair's line; the same errors.
std::expected<SocketOwner, std::string> socket_owner_from_tables(const asio::ip::tcp::endpoint& local,
                                                                 const asio::ip::tcp::endpoint& remote);

// Whether the other end of an accepted connection on this machine is an
// established socket of this program's effective user. A connection the
// accepted end already knows as reset or closed is refused before anything
// is asked; the tables are read, on the local pool, only when the socket
// diagnostics fail or give no answer by the bound's share for them. An
// error when neither could say by the bound.
asio::awaitable<std::expected<bool, std::string>> peer_is_own_user(asio::ip::tcp::socket& accepted,
                                                                   LookupBound bound);
asio::awaitable<std::expected<bool, std::string>> peer_is_own_user(asio::ip::tcp::socket& accepted);

// What the socket diagnostics alone say at once of the other end of an
// accepted connection, never reading the tables: an open socket of this
// program's effective user, one of another user, or Unknown (closed, reset,
// or the diagnostics refused or knowing no TCP socket).
enum class QuickOwner { OwnUser, OtherUser, Unknown };
asio::awaitable<QuickOwner> quick_owner(asio::ip::tcp::socket& accepted, LookupBound bound);

// How many times the tables were read so far in this process (each reading
// answers every question asked before it began).
std::uint64_t table_readings();

#ifdef TANDREL_TEST_BUILD
// The socket diagnostics as a sandbox leaves them (the netlink socket
// refused), a kernel without their TCP part (every answer "no such
// socket") or diagnostics that take each request and never answer, for the
// whole process until set back to None.
enum class DiagnosticsFault { None, Refused, NoSuchSocket, Silent };
// Also forgets that the diagnostics were silent.
void inject_diagnostics_fault(DiagnosticsFault fault);
// How many times a look-up waited for the diagnostics' answer.
std::uint64_t diagnostics_waits_so_far();
#endif

}  // namespace peer_owner
