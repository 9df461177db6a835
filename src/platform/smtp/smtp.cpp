/*
 * Checks mail addresses and server settings, then submits messages over SMTP with STARTTLS through
 * libcurl. Addresses pass parse_address and are gathered by make_envelope, while Relay::starttls
 * validates the settings and builds the URL without connecting. Relay::send starts a new libcurl
 * handle for each call, feeds it the message through read_upload and collects the server's last
 * reply through keep_server_reply for the error text. Failures come back as text in std::expected.
 */
#include "platform/smtp/smtp.h"

#include "platform/http/curl_handles.h"
#include "platform/util/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace smtp {

namespace {

// '@' is absent because parse_address handles it by itself. With quotes and brackets refused,
// quoted local parts and address literals are not accepted.
constexpr std::string_view specials = "<>()[],;:\\\"";

bool valid_dot_atom(std::string_view s) {
  return !s.empty() && s.front() != '.' && s.back() != '.' && s.find("..") == s.npos;
}

// Goes through the labels between the dots. valid_dot_atom has ruled out empty labels, so front()
// and back() have a character to read. For "a.bc" the labels start at 0 and 2; the last one moves
// start to 5, past the size of 4, which ends the loop.
bool valid_domain(std::string_view d) {
  if (!valid_dot_atom(d)) return false;
  std::size_t start = 0;
  while (start <= d.size()) {
    std::size_t end = d.find('.', start);
    if (end == d.npos) end = d.size();
    std::string_view label = d.substr(start, end - start);
    if (label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!(std::isalnum(c) || c == '-' || c >= 0x80)) return false;
    start = end + 1;
  }
  return true;
}

using curl_handles::EasyDeleter;
using curl_handles::SlistDeleter;

struct Upload {
  std::string_view rest;
};

// Hands libcurl the next piece of the message and moves the view past it. Once rest is empty this
// returns 0, which libcurl takes as the end of the upload.
size_t read_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t n = std::min(size * count, up->rest.size());
  std::memcpy(buffer, up->rest.data(), n);
  up->rest.remove_prefix(n);
  return n;
}

// Keeps the server's latest reply line for the error text. What the client
// sent (AUTH carries the password) is never looked at.
int keep_server_reply(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* last = static_cast<std::string*>(user);
  std::string_view line(data, size);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  *last = util::to_valid_utf8(line);
  return 0;
}

}  // namespace

std::expected<Address, std::string> parse_address(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("the address is empty"));
  // A line break would end the SMTP command that carries the address, and '<' or '>' would upset
  // the brackets that send puts around it.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return std::unexpected(std::string("white space or a control character in the address"));
    if (specials.find(static_cast<char>(c)) != specials.npos)
      return std::unexpected(fmt::format("the character '{}' is not allowed in an address", static_cast<char>(c)));
  }
  // The messages below quote parts of the address, so it has to be valid UTF-8 before they are
  // built.
  if (util::to_valid_utf8(text) != text) return std::unexpected(std::string("the address is not valid UTF-8"));
  auto at = text.find('@');
  if (at == text.npos) return std::unexpected(std::string("missing '@'"));
  if (text.find('@', at + 1) != text.npos) return std::unexpected(std::string("more than one '@'"));
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  if (local.empty()) return std::unexpected(std::string("nothing before '@'"));
  if (domain.empty()) return std::unexpected(std::string("no domain after '@'"));
  if (!valid_dot_atom(local)) return std::unexpected(fmt::format("invalid local part '{}'", local));
  if (!valid_domain(domain)) return std::unexpected(fmt::format("invalid domain '{}'", domain));
  return Address{std::string(text)};
}

std::expected<Envelope, std::string> make_envelope(Address from, std::vector<Address> to) {
  if (to.empty()) return std::unexpected(std::string("no recipient"));
  return Envelope{std::move(from), std::move(to)};
}

std::expected<Relay, std::string> Relay::starttls(RelaySettings settings) {
  if (settings.host.empty()) return std::unexpected(std::string("no SMTP server configured"));
  for (unsigned char c : settings.host)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':'))
      return std::unexpected(fmt::format("invalid SMTP server name '{}'", util::to_valid_utf8(settings.host)));
  if (settings.port == 0) return std::unexpected(std::string("invalid SMTP port 0"));
  for (unsigned char c : settings.ehlo_name)
    if (!(std::isalnum(c) || c == '.' || c == '-'))
      return std::unexpected(fmt::format("invalid EHLO name '{}'", util::to_valid_utf8(settings.ehlo_name)));
  if (CURLcode rc = curl_handles::global_init(); rc != CURLE_OK)
    return std::unexpected(fmt::format("libcurl initialisation failed: {}", curl_easy_strerror(rc)));
  std::string host = settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host;
  std::string url = fmt::format("smtp://{}:{}/{}", host, settings.port, settings.ehlo_name);
  return Relay(std::move(settings), std::move(url));
}

std::expected<void, std::string> Relay::send(const Envelope& envelope, std::string_view message,
                                             const Credentials& credentials) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("libcurl could not start a transfer"));
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> rcpt;
  for (const auto& to : envelope.to) {
    // curl_slist_append returns the head of the list, the same pointer after the first item.
    // release() therefore has to come before reset(), or the list just extended would be freed. On
    // failure the old list is untouched and rcpt still frees it.
    curl_slist* next = curl_slist_append(rcpt.get(), ("<" + to.text + ">").c_str());
    if (!next) return std::unexpected(std::string("out of memory"));
    rcpt.release();
    rcpt.reset(next);
  }
  const std::string from = "<" + envelope.from.text + ">";
  Upload upload{message};
  std::string last_reply;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  // The session begins in plain text and must switch to TLS; if the server cannot do so, the
  // transfer fails before the login is sent.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl ignores OpenSSL's trust-store variables; honour them so SMTP
  // trusts exactly what the core's other TLS connections trust.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  curl_easy_setopt(c, CURLOPT_USERNAME, credentials.username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, credentials.password.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(settings_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together with the limit of 1 above, this ends the transfer when less than one byte per second
  // moves for stall_timeout seconds.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, keep_server_reply);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &last_reply);
  // libcurl calls the debug function only in verbose mode, so without this last_reply would stay
  // empty.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return {};
  std::string text = curl_easy_strerror(rc);
  if (errbuf[0] && text != errbuf) text += fmt::format(": {}", errbuf);
  // The last reply may be a success that came before a local failure such as a timeout, so only
  // 4xx and 5xx replies are added: "550 no such user" is shown, "250 OK" is not.
  if (!last_reply.empty() && (last_reply[0] == '4' || last_reply[0] == '5'))
    text += fmt::format(" (server: {})", last_reply);
  return std::unexpected(std::move(text));
}

}  // namespace smtp
