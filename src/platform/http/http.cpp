/*
 * Runs one HTTP(S) exchange at a time on a libcurl easy handle and turns the outcome into a
 * Response or an Error. The request is checked first, then its options are set on the handle;
 * while libcurl runs, its callbacks fill a Transfer on the stack, whose flags later tell why a
 * transfer was cut short. The one-shot perform makes a handle for the call, whereas a Session
 * keeps one behind a mutex and resets its options before reuse. The coroutine forms move the
 * request into a job for the blocking pool, so they share the blocking code.
 */
#include "platform/http/http.h"

#include "platform/http/curl_handles.h"
#include "platform/runtime/runtime.h"
#include "platform/util/url.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace http {

namespace {

using curl_handles::EasyDeleter;
using curl_handles::SlistDeleter;

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 127 may have; all_of in is_token converts on the way in.
bool token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The empty case needs its own test, since all_of is true for an empty range.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }

// NUL is refused along with line breaks because these strings go to libcurl as C strings and would
// be cut at the first NUL.
bool safe_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Line ends are stripped at the back only, for the header lines libcurl delivers with their
// ending: " text/html\r\n" becomes "text/html".
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// Shared between perform_on and the callbacks. libcurl holds only a raw pointer to it, so it has
// to live until curl_easy_perform has returned.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  // Body bytes accepted so far, counted as on_write gets them: after libcurl has undone any
  // compression it negotiated, so the size limit applies to the decoded body.
  std::size_t received = 0;
  bool too_large = false;
  bool stopped = false;
  // Set when a peer was refused. perform_on tests whether it is empty, which is why an address
  // that cannot be printed still gets a text.
  std::string refused_peer;
  bool status_seen = false;
  bool head_reported = false;
  long last_status = 0;
};

// The answer's head, once: false when the reader wants no body.
bool report_head(Transfer* t) {
  // True also on later calls and when there is no on_head, so on_write can ask before every chunk
  // without telling the reader twice.
  if (t->head_reported || !t->request->on_head) return true;
  t->head_reported = true;
  t->response.status = t->last_status;
  return t->request->on_head(t->response);
}

// Returning fewer bytes than were given makes libcurl abort with a write error. That code does not
// say why, so the reason is left in a flag first.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!report_head(t)) {
    t->stopped = true;
    return 0;
  }
  // Tested before the chunk is stored or handed on. With a limit of 10 and 8 bytes received, a
  // chunk of 2 passes and a chunk of 3 ends the transfer with nothing of it delivered.
  if (t->received + n > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  if (t->request->on_body) {
    if (!t->request->on_body(std::string_view(data, n))) {
      t->stopped = true;
      return 0;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

// libcurl calls this with one whole header line at a time, the status line and the closing blank
// line included. Any result other than the full length aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue) starts afresh.
    t->response.headers.clear();
    // Takes the three characters after the first space, so "HTTP/1.1 404 Not Found" and "HTTP/2
    // 404" both give 404, and a line without a space gives 0. The copy gives strtol a terminated
    // string, which the view is not.
    auto sp = line.find(' ');
    t->last_status = sp == line.npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    t->status_seen = true;
    return size * count;
  }
  // The head is complete: a reader can refuse the answer before its body
  // starts, even when the body never comes. A redirect that will be
  // followed is not the final answer.
  if ((line == "\r\n" || line == "\n") && t->status_seen && t->last_status >= 200 &&
      !(t->request->follow_redirects && t->last_status >= 300 && t->last_status < 400)) {
    // When a 3xx answer was left out by the condition above, its blank line falls through to the
    // colon search and adds nothing. Should that answer prove to be the final one, on_write or the
    // end of perform_on reports its head.
    if (!report_head(t)) {
      t->stopped = true;
      return 0;
    }
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != line.npos && colon > 0)
    t->response.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return size * count;
}

// libcurl calls this in place of opening a socket itself, with the address it is about to connect
// to. A refusal fails this address, and libcurl may go on to the next one of the host;
// refused_peer then holds the latest refusal and is read only if the transfer as a whole fails.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->request->allow_peer) {
    char ip[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    bool known = false;
    // The length is checked before the cast, so no read goes past a shorter address.
    if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      known = inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip) != nullptr;
      // The port is in network byte order; allow_peer gets it in host order.
      port = ntohs(in->sin_port);
    } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      known = inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip) != nullptr;
      port = ntohs(in6->sin6_port);
    }
    // An address that could not be put into text counts as refused, without asking allow_peer.
    if (!known || !t->request->allow_peer(ip, port)) {
      t->refused_peer = known ? ip : "an unknown address";
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype, address->protocol);
}

// Codes not listed, such as a failed send, a broken read or too many redirects, fall to Transport.
ErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::Tls;
    default:
      return ErrorKind::Transport;
  }
}

// A last guard: no sensitive value survives into an error text, whatever
// libcurl put there.
std::string scrub(std::string text, const Request& r) {
  for (const auto& h : r.headers) {
    // Very short values are left alone: masking each "a" would ruin the message. The limit also
    // makes the loop below end, because each replacement shortens the text; a value of "***" would
    // be found again in its own mask for ever.
    if (!h.sensitive || h.value.size() < 4) continue;
    for (auto at = text.find(h.value); at != std::string::npos; at = text.find(h.value, at))
      text.replace(at, h.value.size(), "***");
  }
  return text;
}

Error invalid(std::string message) { return Error{ErrorKind::InvalidRequest, std::move(message), std::nullopt}; }

}  // namespace

// Only the wanted name is lowered here, because on_header stores the names lower-cased already.
std::optional<std::string> Response::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [n, v] : headers)
    if (n == want) return v;
  return std::nullopt;
}

std::optional<std::uint64_t> Response::retry_after_seconds() const {
  auto v = header("retry-after");
  // At most nine digits, so the number fits and std::stoull cannot throw. "120" gives 120; "-1",
  // "1.5" and a date give none.
  if (!v || v->empty() || v->size() > 9 || !std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(*v);
}

namespace {

// One request on a handle that holds no options of an earlier one.
std::expected<Response, Error> perform_on(CURL* c, const Request& r, bool reused_handle) {
  // libcurl takes an overall time-out of 0 as no limit at all, so zero is refused here and not
  // passed on.
  if (r.connect_timeout.count() <= 0 || r.timeout.count() <= 0)
    return std::unexpected(invalid("the request has no connect or overall time-out"));
  if (!is_token(r.method)) return std::unexpected(invalid(fmt::format("invalid HTTP method '{}'", util::to_valid_utf8(r.method))));
  auto url = util::parse_url(r.url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty())
    return std::unexpected(invalid("the URL is not an http or https address"));
  // A NUL would also end the URL early in c_str(), and libcurl would fetch another address than
  // the one parsed above.
  if (!safe_value(r.url)) return std::unexpected(invalid("the URL holds a line break"));
  for (const auto& h : r.headers) {
    if (!is_token(h.name)) return std::unexpected(invalid(fmt::format("invalid header name '{}'", util::to_valid_utf8(h.name))));
    // A line break would let a value add headers of its own.
    if (!safe_value(h.value))
      return std::unexpected(invalid(fmt::format("the value of header {} holds a line break", h.name)));
  }
  std::unique_ptr<curl_slist, SlistDeleter> list;
  // curl_slist_append returns the head of the list, or null with the old list intact. Ownership is
  // therefore given up only after success, and with release(), since a plain reset(next) would
  // free the nodes that next still uses.
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    list.release();
    list.reset(next);
    return true;
  };
  // "Name;" is libcurl's form for a header with an empty value. "Name:" would instead remove the
  // header, which is how the Expect line below works.
  for (const auto& h : r.headers)
    if (!add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return std::unexpected(invalid("out of memory"));
  // No waiting for a 100 Continue that many servers never send.
  if (!add("Expect:")) return std::unexpected(invalid("out of memory"));

  // The handle gets bare pointers to t, errbuf, the lists and the request body, so all of them
  // have to outlive curl_easy_perform.
  Transfer t;
  t.request = &r;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would not do in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  if (r.accept_compressed) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // The two checks differ: the first wants a chain to a trusted root, the second a certificate
  // that names the host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl ignores OpenSSL's trust-store variables; honour them so HTTPS
  // trusts exactly what the core's other TLS connections trust.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  if (r.proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, r.proxy->c_str());
    // A tunnel's own "200" is not the answer's head.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // The "*" matches every host, so proxy variables in the environment have no effect.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  for (const auto& entry : r.resolve) {
    if (!safe_value(entry)) return std::unexpected(invalid("a resolve entry holds a line break"));
    curl_slist* next = curl_slist_append(resolve.get(), entry.c_str());
    if (!next) return std::unexpected(invalid("out of memory"));
    resolve.release();
    resolve.reset(next);
  }
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  if (r.allow_peer) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    // A kept connection was never put to this request's check.
    if (reused_handle) {
      // The first option keeps the transfer off kept connections, so on_open_socket runs for it;
      // the second closes the new connection afterwards. The first request on a handle has no
      // earlier connection to avoid.
      curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    }
  }
  if (r.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, r.max_redirects);
    // An https request never continues over plain http.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, url->scheme == "https" ? "https" : "http,https");
  }

  // The upper-cased copy is what goes out: "delete" is sent as DELETE.
  std::string method = r.method;
  for (auto& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  bool with_body = !r.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "GET" && r.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS makes the request a POST by itself, so only other methods need their name set. A
    // GET with a body also comes here, and so does a DELETE without one.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (with_body) {
      // With the size given, the body may hold NULs, and an empty POST still states a length of 0.
      // libcurl does not copy the bytes, and it adds a form Content-Type unless the headers name
      // one.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
    }
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    Error e;
    // The flags come before kind_of: for libcurl, a body over the limit and a reader that stopped
    // are the same write error.
    if (t.too_large) {
      e.kind = ErrorKind::BodyTooLarge;
      e.message = fmt::format("the answer is larger than {} bytes", r.max_body_bytes);
    } else if (!t.refused_peer.empty()) {
      e.kind = ErrorKind::Connect;
      e.message = fmt::format("the connection to {} was refused: not a checked address", t.refused_peer);
    } else if (t.stopped) {
      e.kind = ErrorKind::Transport;
      e.message = "the transfer was stopped by its reader";
    } else {
      e.kind = kind_of(rc);
      std::string text = curl_easy_strerror(rc);
      // The buffer is added only when it says more than the general text for the code.
      if (errbuf[0] && text != errbuf) text += fmt::format(": {}", errbuf);
      e.message = scrub(util::to_valid_utf8(text), r);
    }
    // A 200 whose body then times out gives kind Timeout with status 200.
    if (t.status_seen && t.last_status > 0) e.status = t.last_status;
    return std::unexpected(std::move(e));
  }
  t.response.status = status;
  // Reached by an answer without a body whose head on_header held back. The transfer is already
  // over, so the reader's refusal changes nothing here.
  if (!t.head_reported && r.on_head) {
    t.last_status = status;
    (void)report_head(&t);
  }
  // The string belongs to the handle, so it is copied before the handle is reset or freed.
  if (char* final_url = nullptr; curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url)
    t.response.url = final_url;
  return std::move(t.response);
}

}  // namespace

std::expected<Response, Error> perform(const Request& r) {
  if (CURLcode rc = curl_handles::global_init(); rc != CURLE_OK)
    return std::unexpected(invalid(fmt::format("libcurl initialisation failed: {}", curl_easy_strerror(rc))));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(invalid("libcurl could not start a transfer"));
  return perform_on(easy.get(), r, false);
}

// Takes the request by value, so nothing refers to the caller's objects while the job waits for a
// thread.
asio::awaitable<std::expected<Response, Error>> send(Request request) {
  auto job = [request = std::move(request)] { return perform(request); };
  auto result = co_await rt::on_blocking(std::move(job));
  co_return result;
}

// An easy handle must not be used by two threads at once; the mutex sees to that for all copies of
// a Session. The used flag tells perform_on that the handle may hold an open connection.
struct Session::Handle {
  std::mutex mutex;
  std::unique_ptr<CURL, EasyDeleter> easy;
  bool used = false;
};

Session::Session() : handle_(std::make_shared<Handle>()) {}

std::expected<Response, Error> Session::perform(const Request& r) const {
  // Held for the whole transfer, so a caller may first wait out another request; its own time-outs
  // start only after that.
  std::lock_guard lock(handle_->mutex);
  // Made on first use. If that fails the pointer stays null, and the next call tries again.
  if (!handle_->easy) {
    if (CURLcode rc = curl_handles::global_init(); rc != CURLE_OK)
      return std::unexpected(invalid(fmt::format("libcurl initialisation failed: {}", curl_easy_strerror(rc))));
    handle_->easy.reset(curl_easy_init());
    if (!handle_->easy) return std::unexpected(invalid("libcurl could not start a transfer"));
  }
  // Every option back to its default; the connection and DNS caches stay.
  curl_easy_reset(handle_->easy.get());
  // Read before it is set, so only the first request sees false. A request that is then refused
  // before sending counts as use too, which costs at most a fresh connection.
  bool reused = handle_->used;
  handle_->used = true;
  return perform_on(handle_->easy.get(), r, reused);
}

asio::awaitable<std::expected<Response, Error>> Session::send(Request request) const {
  // The job holds the handle: a task that ends mid-request frees nothing in use.
  auto job = [session = *this, request = std::move(request)] { return session.perform(request); };
  auto result = co_await rt::on_blocking(std::move(job));
  co_return result;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_text(long status) {
  auto phrase = reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Emptiness works as the test for the first pair because every pair writes at least its "=".
    // Names and values are encoded apart from the separators.
    if (!out.empty()) out += '&';
    out += util::percent_encode(name);
    out += '=';
    out += util::percent_encode(value);
  }
  return out;
}

}  // namespace http
