#include "platform/peer_owner/peer_owner.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/raw_protocol.hpp>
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
#include <cerrno>
#include <cstring>

namespace peer_owner {

namespace {

constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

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

}  // namespace

bool SocketOwner::established() const { return state == TCP_ESTABLISHED; }

asio::awaitable<std::expected<SocketOwner, std::string>> socket_owner(asio::ip::tcp::endpoint local,
                                                                      asio::ip::tcp::endpoint remote) {
  auto ex = co_await asio::this_coro::executor;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } request{};
  std::uint8_t local_family = 0, remote_family = 0;
  put_address(local.address(), request.req.id.idiag_src, local_family);
  put_address(remote.address(), request.req.id.idiag_dst, remote_family);
  if (local_family != remote_family) co_return std::unexpected(std::string("no such socket"));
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

  asio::generic::raw_protocol protocol(AF_NETLINK, NETLINK_SOCK_DIAG);
  asio::generic::raw_protocol::socket diag(ex);
  std::error_code ec;
  diag.open(protocol, ec);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (!ec) diag.connect(asio::generic::raw_protocol::endpoint(&kernel, sizeof kernel, NETLINK_SOCK_DIAG), ec);
  if (ec) co_return std::unexpected("the socket diagnostics could not be opened: " + ec.message());
  auto [sent_ec, sent] = co_await diag.async_send(asio::buffer(&request, sizeof request), tuple_awaitable);
  if (sent_ec) co_return std::unexpected("the socket diagnostics refused the request: " + sent_ec.message());

  alignas(nlmsghdr) std::array<char, 8192> buf{};
  auto [recv_ec, n] = co_await diag.async_receive(asio::buffer(buf), tuple_awaitable);
  if (recv_ec) co_return std::unexpected("the socket diagnostics gave no answer: " + recv_ec.message());
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && err->error == -ENOENT)
        co_return std::unexpected(std::string("no such socket"));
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
      co_return std::unexpected(std::string("no such socket"));
    co_return SocketOwner{msg->idiag_uid, msg->idiag_state};
  }
  co_return std::unexpected(std::string("the socket diagnostics answered nothing readable"));
}

asio::awaitable<bool> peer_is_own_user(const asio::ip::tcp::socket& accepted) {
  std::error_code ec;
  auto peer = accepted.remote_endpoint(ec);
  if (ec) co_return false;
  auto self = accepted.local_endpoint(ec);
  if (ec) co_return false;
  auto owner = co_await socket_owner(peer, self);
  co_return owner && owner->established() && owner->uid == static_cast<unsigned>(::geteuid());
}

}  // namespace peer_owner
