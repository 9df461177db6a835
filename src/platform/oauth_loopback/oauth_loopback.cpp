#include "platform/oauth_loopback/oauth_loopback.h"

#include "platform/http/http.h"
#include "platform/peer_owner/peer_owner.h"
#include "platform/util/url.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <list>
#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <stdexcept>

namespace oauth {

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Each character independently and uniformly from the alphabet: bytes at or
// above the largest multiple of its size are drawn again.
std::string random_text(std::size_t length, std::string_view alphabet) {
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  std::array<unsigned char, 64> buf{};
  while (out.size() < length) {
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("system random source failed");
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out += alphabet[b % alphabet.size()];
      if (out.size() == length) break;
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) { return util::to_valid_utf8(s) == s; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Writes an answer; a peer that went away is no concern of the wait.
asio::awaitable<void> answer(tcp::socket& socket, std::string_view bytes) {
  if (!bytes.empty()) (void)co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), tuple_awaitable);
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Reads until a line feed, more than 8,191 bytes, the peer's end, a failure
// or the deadline: whatever arrived is examined.
asio::awaitable<std::string> read_request(tcp::socket& socket, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::string request;
  std::array<char, 4096> buf{};
  while (request.find('\n') == std::string::npos && request.size() <= 8191) {
    if (Clock::now() >= deadline) break;
    asio::steady_timer timer(ex, deadline);
    auto read = socket.async_read_some(asio::buffer(buf), tuple_awaitable);
    auto expire = timer.async_wait(tuple_awaitable);
    auto either = co_await (std::move(read) || std::move(expire));
    if (either.index() == 1) break;
    auto [ec, n] = std::get<0>(either);
    request.append(buf.data(), n);
    if (ec) break;
  }
  co_return request;
}

}  // namespace

const std::string_view kSuccessPage =
    "<!DOCTYPE html><html><head><style>body{font-family:-apple-system,sans-serif;display:flex;align-items:center;"
    "justify-content:center;height:100vh;margin:0;background:#0a0a0a;color:#e4e4e7;}p{font-size:18px;font-weight:400;}"
    "</style></head><body><p>Connected to Tandrel &#10003;&nbsp; You can close this tab.</p></body></html>";
const std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
const std::string_view kEmptyOkAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

std::string success_answer() {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}", kSuccessPage.size(),
                     kSuccessPage);
}

std::string generate_code_verifier() {
  return random_text(64, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
}

std::string code_challenge(std::string_view verifier) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string b64 = util::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
  for (auto& c : b64) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

std::string generate_state() {
  return random_text(32, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
}

std::optional<std::string> extract_param(std::string_view request, std::string_view name) {
  std::size_t i = 0;
  auto next_piece = [&]() -> std::optional<std::string_view> {
    while (i < request.size() && is_space(request[i])) ++i;
    if (i >= request.size()) return std::nullopt;
    std::size_t start = i;
    while (i < request.size() && !is_space(request[i])) ++i;
    return request.substr(start, i - start);
  };
  if (!next_piece()) return std::nullopt;
  auto target = next_piece();
  if (!target) return std::nullopt;
  auto q = target->find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target->substr(q + 1);
  query = query.substr(0, query.find('?'));
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      std::string value = util::percent_decode(piece.substr(name.size() + 1));
      if (!valid_utf8(value)) return std::nullopt;
      return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::expected<std::unique_ptr<LoopbackListener>, std::string> LoopbackListener::bind(asio::any_io_executor ex) {
  std::unique_ptr<LoopbackListener> l(new LoopbackListener(ex));
  std::error_code ec;
  tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  l->acceptor_.open(where.protocol(), ec);
  if (!ec) l->acceptor_.bind(where, ec);
  if (ec) return std::unexpected("Bind: " + ec.message());
  l->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  auto local = l->acceptor_.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  l->port_ = local.port();
  return l;
}

void LoopbackListener::close() {
  std::error_code ignored;
  acceptor_.close(ignored);
}

namespace {

// One wait: the connections still being read (oldest first), and the
// outcome once the matching request was answered. Everything runs on the
// wait's strand.
struct Wait {
  Wait(tcp::acceptor& a, std::string s, WaitLimits l) : acceptor(a), expected_state(std::move(s)), limits(l) {}
  tcp::acceptor& acceptor;
  const std::string expected_state;
  const WaitLimits limits;
  struct Reading {
    std::shared_ptr<tcp::socket> socket;
    bool own = false;  // the socket diagnostics named this user's open socket
  };
  std::list<Reading> reading;
  bool claimed = false;   // a matching request is being answered
  bool finished = false;  // the wait returned: the acceptor may be gone
  std::optional<CallbackOutcome> outcome;
  // Why the owner of a connection could not be read, told with a time-out:
  // a refused redirect is otherwise a silent wait.
  std::optional<std::string> owner_unknown;

  void stop_reading(const std::shared_ptr<tcp::socket>& socket) {
    reading.remove_if([&](const Reading& r) { return r.socket == socket; });
  }
  // Gives back a reading slot: the oldest connection not known to be this
  // user's, so that silent connections of another user the diagnostics could
  // not place yet never push out the browser's, and else the oldest.
  void drop_one() {
    if (reading.empty()) return;
    auto victim = std::find_if(reading.begin(), reading.end(), [](const Reading& r) { return !r.own; });
    if (victim == reading.end()) victim = reading.begin();
    std::error_code ignored;
    victim->socket->close(ignored);
    reading.erase(victim);
  }
};

// Where the diagnostics name the owner at once, another user's open
// connection is closed before it holds a reading slot for long, and this
// user's is kept before the others when the slots run out. It runs beside
// the reading: a look-up that waits (diagnostics that never answer) holds
// no request back.
asio::awaitable<void> place(std::shared_ptr<Wait> wait, std::shared_ptr<tcp::socket> socket,
                            peer_owner::LookupBound bound) {
  const auto placed = co_await peer_owner::quick_owner(*socket, bound);
  if (wait->finished) co_return;
  const bool still_read = std::any_of(wait->reading.begin(), wait->reading.end(),
                                      [&](const Wait::Reading& r) { return r.socket == socket; });
  if (!still_read) co_return;  // read already, or given up: the owner check decides
  if (placed == peer_owner::QuickOwner::OtherUser) {
    wait->stop_reading(socket);
    std::error_code ignored;
    socket->close(ignored);
    co_return;
  }
  if (placed == peer_owner::QuickOwner::OwnUser)
    for (auto& r : wait->reading)
      if (r.socket == socket) r.own = true;
}

// Reads one connection and answers it. Only a request whose state matches
// ends the wait; anything else (no code or error, a wrong or missing state,
// a request after the match) gets the 404, so no other page or process can
// end or cancel the sign-in. One bound, from the accept, holds for every
// question asked about the connection's owner.
asio::awaitable<void> serve(std::shared_ptr<Wait> wait, std::shared_ptr<tcp::socket> socket,
                            Clock::time_point read_deadline, peer_owner::LookupBound bound) {
  asio::co_spawn(co_await asio::this_coro::executor, place(wait, socket, bound), asio::detached);
  std::string request = util::to_valid_utf8(co_await read_request(*socket, read_deadline));
  wait->stop_reading(socket);
  if (wait->finished) co_return;  // closed by the end of the wait
  auto code = extract_param(request, "code");
  auto error = code ? std::nullopt : extract_param(request, "error");
  bool matches = (code || error) && extract_param(request, "state").value_or("") == wait->expected_state;
  if (!matches || wait->claimed) co_return co_await answer(*socket, kNotFoundAnswer);
  // The authorization URL and its state pass through the system opener and
  // the browser's command line, which every local user can read: only a
  // connection of this program's own user may end the wait. Only a request
  // with the state is checked, so a flood of other connections costs no
  // look-up however the owner has to be found.
  const auto own = co_await peer_owner::peer_is_own_user(*socket, bound);
  if (wait->finished) co_return;
  if (!own) wait->owner_unknown = own.error();
  if (!own || !*own || wait->claimed || !socket->is_open()) {
    std::error_code ignored;
    socket->close(ignored);
    co_return;
  }
  wait->claimed = true;
  // Named, not a temporary of the co_await: GCC 12 destroys such a
  // temporary twice.
  const std::string reply = error ? std::string(kEmptyOkAnswer) : success_answer();
  co_await answer(*socket, reply);
  if (wait->finished) co_return;
  if (error) wait->outcome = AuthorizationError{std::move(*error)};
  else wait->outcome = AuthorizationCode{std::move(*code)};
  std::error_code ignored;
  wait->acceptor.cancel(ignored);
}

constexpr std::chrono::milliseconds kAcceptRetryPause{50};

bool out_of_resources(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

asio::awaitable<std::expected<CallbackOutcome, std::string>> wait_on_strand(std::shared_ptr<Wait> wait) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + wait->limits.overall;
  std::expected<CallbackOutcome, std::string> result = std::unexpected("Timed out waiting for the OAuth redirect");
  while (true) {
    asio::steady_timer timer(ex, deadline);
    auto accept = wait->acceptor.async_accept(tuple_awaitable);
    auto expire = timer.async_wait(tuple_awaitable);
    auto either = co_await (std::move(accept) || std::move(expire));
    if (wait->outcome) {
      result = std::move(*wait->outcome);
      break;
    }
    if (either.index() == 1) {
      if (wait->owner_unknown)
        result = std::unexpected("Timed out waiting for the OAuth redirect: a connection was refused because its owner "
                                 "could not be checked (" + *wait->owner_unknown + ")");
      break;
    }
    auto [ec, accepted] = std::move(std::get<0>(either));
    if (ec && out_of_resources(ec)) {
      // A flood can use up the descriptors for a moment: the redirect may
      // still come once they are back. The oldest connection being read
      // gives its own back at once.
      wait->drop_one();
      asio::steady_timer pause(ex, std::min(Clock::now() + kAcceptRetryPause, deadline));
      (void)co_await pause.async_wait(tuple_awaitable);
      if (wait->outcome) {
        result = std::move(*wait->outcome);
        break;
      }
      continue;
    }
    if (ec) {
      result = std::unexpected("Accept failed: " + ec.message());
      break;
    }
    // Full: a connection waiting longest goes, so a flood of silent
    // connections never keeps the browser's redirect from being read.
    if (wait->reading.size() >= std::max<std::size_t>(wait->limits.max_reading, 1)) wait->drop_one();
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    wait->reading.push_back({socket});
    const auto accepted_at = Clock::now();
    asio::co_spawn(ex,
                   serve(wait, socket, std::min(accepted_at + wait->limits.per_connection, deadline),
                         peer_owner::lookup_bound_from(accepted_at)),
                   asio::detached);
  }
  for (auto& r : wait->reading) {
    std::error_code ignored;
    r.socket->close(ignored);
  }
  wait->reading.clear();
  wait->finished = true;
  co_return result;
}

}  // namespace

asio::awaitable<std::expected<CallbackOutcome, std::string>> wait_for_callback(LoopbackListener& listener,
                                                                               std::string expected_state,
                                                                               WaitLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto wait = std::make_shared<Wait>(listener.acceptor(), std::move(expected_state), limits);
  auto result = co_await asio::co_spawn(strand, wait_on_strand(wait), asio::use_awaitable);
  co_return result;
}

asio::awaitable<std::expected<std::string, std::string>> exchange_code(CodeExchange x) {
  std::vector<std::pair<std::string, std::string>> fields = {{"code", x.code}, {"client_id", x.client_id}};
  if (x.client_secret) fields.emplace_back("client_secret", *x.client_secret);
  fields.emplace_back("redirect_uri", x.redirect_uri);
  fields.emplace_back("code_verifier", x.verifier);
  fields.emplace_back("grant_type", "authorization_code");
  http::Request r;
  r.method = "POST";
  r.url = x.token_endpoint;
  r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  r.body = http::form_body(fields);
  r.connect_timeout = x.connect_timeout;
  r.timeout = x.timeout;
  auto res = co_await http::send(std::move(r));
  if (!res) {
    if (res.error().status) co_return std::unexpected(res.error().message);
    co_return std::unexpected("Token exchange: " + res.error().message);
  }
  if (res->status < 200 || res->status > 299)
    co_return std::unexpected(fmt::format("Token exchange {}: {}", http::status_text(res->status), res->body));
  co_return std::move(res->body);
}

std::expected<TokenResponse, std::string> parse_token_response(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected("the token response is not JSON");
  if (!j.is_object()) return std::unexpected("the token response is not a JSON object");
  TokenResponse t;
  auto at = j.find("access_token");
  if (at == j.end() || !at->is_string()) return std::unexpected("missing or invalid field `access_token`");
  t.access_token = at->get<std::string>();
  auto ex = j.find("expires_in");
  if (ex == j.end() || !ex->is_number_unsigned()) return std::unexpected("missing or invalid field `expires_in`");
  t.expires_in = ex->get<std::uint64_t>();
  for (auto [key, slot] : {std::pair{"refresh_token", &t.refresh_token}, std::pair{"scope", &t.scope}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(fmt::format("invalid field `{}`", key));
    *slot = it->get<std::string>();
  }
  return t;
}

std::int64_t cache_expiry_ms(std::int64_t now_ms, std::uint64_t expires_in) {
  std::uint64_t usable = expires_in >= 60 ? expires_in - 60 : 0;
  return now_ms + static_cast<std::int64_t>(std::min<std::uint64_t>(usable, 1ULL << 40)) * 1000;
}

std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

asio::awaitable<std::expected<TokenResponse, std::string>> refresh_grant(RefreshGrant g) {
  http::Request r;
  r.method = "POST";
  r.url = g.token_endpoint;
  r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  r.body = http::form_body(g.fields);
  r.connect_timeout = g.connect_timeout;
  r.timeout = g.timeout;
  auto res = co_await http::send(std::move(r));
  if (!res) {
    if (res.error().status) co_return std::unexpected(res.error().message);
    co_return std::unexpected("Token refresh: " + res.error().message);
  }
  if (res->status < 200 || res->status > 299) {
    for (const auto& marker : g.expired_markers)
      if (res->body.find(marker) != std::string::npos) co_return std::unexpected("REFRESH_EXPIRED");
    co_return std::unexpected(fmt::format("Token refresh {}: {}", http::status_text(res->status), res->body));
  }
  co_return parse_token_response(res->body);
}

}  // namespace oauth
