/*
 * Downloads a person's contacts over CardDAV and turns the cards into names with e-mail addresses.
 * fetch_contacts_for_account walks from the service root to the principal, the address book home,
 * its collections and their card listings, each step resolving an href out of the previous XML
 * reply. Hrefs and redirect targets pass validate_carddav_url before a request goes to them,
 * because requests carry the account's password. A small tag scanner that ignores namespace
 * prefixes reads the replies. Several card_worker coroutines then share one CollectionRun to
 * download and parse the cards of a collection.
 */
#include "imap/contacts.h"

#include "platform/runtime/run_all.h"
#include "platform/util/url.h"
#include "platform/weburl/weburl.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace contacts::icloud {

namespace {

// Guards g_settings. Readers get a copy through carddav_settings, so the lock is not held during
// network work.
std::mutex g_settings_mutex;
CardDavSettings g_settings;

// ASCII only and independent of the locale: the bytes of multi-byte UTF-8 characters pass
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// From just after "<" (or "</") to the first blank, "/" or ">".
std::size_t tag_name_end(std::string_view xml, std::size_t from) {
  // Without a terminator the result is xml.size(), so a name cut off at the end of the text still
  // yields a valid range.
  std::size_t i = from;
  while (i < xml.size()) {
    const char c = xml[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>') break;
    ++i;
  }
  return i;
}

bool local_name_is(std::string_view tag, std::string_view wanted) {
  // The prefix is the server's choice, so only the part after the last colon counts: "D:href",
  // "d:href" and "href" all match "href".
  if (auto colon = tag.rfind(':'); colon != std::string_view::npos) tag.remove_prefix(colon + 1);
  return same_name_ignoring_case(tag, wanted);
}

// Used for text from outside that goes into error messages. The replace handler turns invalid
// UTF-8 into U+FFFD, where the default handler would throw.
std::string json_quoted(std::string_view s) { return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

http::Header basic_auth(const std::string& user, const std::string& password) {
  return {"Authorization", "Basic " + util::base64_encode(user + ":" + password), true};
}

// Sends the request and follows redirects itself, each target checked
// before anything is sent to it; the chain is bounded.
asio::awaitable<std::expected<http::Response, http::Error>> send_checked(const http::Session& client,
                                                                         http::Request request) {
  // Read once, so the redirect limit stays the same for the whole chain. The host check reads the
  // settings again at each hop.
  const CardDavSettings s = carddav_settings();
  for (unsigned hop = 0;; ++hop) {
    // A copy is sent because the request is needed again after a redirect: method, headers,
    // credentials and body are repeated at the next target, also after a 303.
    http::Request attempt = request;
    auto sent = co_await client.send(std::move(attempt));
    if (!sent) co_return sent;
    const long status = sent->status;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) co_return sent;
    auto location = sent->header("location");
    // A redirect without a Location goes back as an ordinary response, and the callers report its
    // status as a failure.
    if (!location) co_return sent;
    // The base is the URL of the current hop, so a relative Location resolves against the server
    // that sent it.
    auto base = weburl::parse(request.url);
    auto target = base ? weburl::parse(*location, &*base) : std::unexpected(base.error());
    std::optional<std::string> refusal;
    // With max_redirects 3, hops 0 to 2 may be followed and the fourth response must not be a
    // redirect. The limit is tested first, so it wins over a bad target.
    if (hop >= s.max_redirects) refusal = "too many redirects";
    else if (!target) refusal = "invalid redirect target: " + target.error();
    else if (auto ok = carddav_redirect_policy(*target); !ok) refusal = "redirect refused: " + ok.error();
    if (refusal) {
      http::Error error{http::ErrorKind::Transport, std::move(*refusal), std::nullopt};
      co_return std::unexpected(std::move(error));
    }
    // Reached only when the target has passed the policy; it becomes both the next address and the
    // base of the next relative Location.
    request.url = target->href();
  }
}

http::Request dav_request(std::string method, std::string url, const std::string& user, const std::string& password) {
  // The timeouts are read for each request, and send_checked copies them to every hop of a
  // redirect chain.
  const CardDavSettings s = carddav_settings();
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.push_back(basic_auth(user, password));
  r.connect_timeout = s.connect_timeout;
  r.timeout = s.timeout;
  return r;
}

}  // namespace

// These four bodies belong to the four PROPFIND steps in their order of use, each asking for a
// single property. The prefixes D and C bind in the request only; a reply may use others.
const std::string_view kBodyPrincipal =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:current-user-principal/></D:prop></D:propfind>";
const std::string_view kBodyHomeSet =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">\n"
    "  <D:prop><C:addressbook-home-set/></D:prop>\n"
    "</D:propfind>";
const std::string_view kBodyResourceType =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/></D:prop></D:propfind>";
const std::string_view kBodyContentType =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontenttype/></D:prop></D:propfind>";

CardDavSettings carddav_settings() {
  std::lock_guard lock(g_settings_mutex);
  return g_settings;
}

// Takes effect in a running fetch too: timeouts, redirect limit and domain are read again per
// request or check, while the service root and the number of parallel downloads stay as they were
// at its start.
void set_carddav_settings(CardDavSettings settings) {
  std::lock_guard lock(g_settings_mutex);
  g_settings = std::move(settings);
}

// Decides whether the account's credentials may go to a URL: https, no userinfo, a host in the
// configured domain and the default port. The error text names the rule that failed.
std::expected<void, std::string> validate_carddav_url(const weburl::Url& url) {
  if (url.scheme != "https") return std::unexpected("CardDAV: refusing non-https href (" + url.scheme + ")");
  if (!url.username.empty() || !url.password.empty())
    return std::unexpected(std::string("CardDAV: refusing href with embedded userinfo"));
  const std::string host = url.host ? lowered(url.host->serialize()) : std::string();
  const std::string domain = lowered(carddav_settings().trusted_domain);
  // Accepts the domain itself or a subdomain. With "example.com", "a.example.com" passes, but
  // "badexample.com" fails because a "d" and not a dot precedes the suffix. The size test keeps
  // that index in range and demands a character before the dot. An empty domain accepts no host.
  const bool trusted = !domain.empty() && (host == domain || (host.size() > domain.size() + 1 &&
                                                              host.ends_with(domain) &&
                                                              host[host.size() - domain.size() - 1] == '.'));
  if (!trusted) return std::unexpected("CardDAV: refusing href with untrusted host " + json_quoted(host));
  // A URL without a port and one that spells out 443 both pass.
  if (url.port && *url.port != 443)
    return std::unexpected("CardDAV: refusing href with non-default port " + std::to_string(*url.port));
  return {};
}

// A redirect target is held to the same rules as an href, since send_checked repeats the
// Authorization header there.
std::expected<void, std::string> carddav_redirect_policy(const weburl::Url& target) {
  return validate_carddav_url(target);
}

std::expected<std::string, std::string> absolute_url(std::string_view base, std::string_view href) {
  auto parsed_base = weburl::parse(base);
  if (!parsed_base) return std::unexpected("CardDAV: invalid base url " + json_quoted(base) + ": " + parsed_base.error());
  auto resolved = weburl::parse(href, &*parsed_base);
  if (!resolved) return std::unexpected("CardDAV: invalid href " + json_quoted(href) + ": " + resolved.error());
  // The check follows resolution because an absolute href replaces the host of the base.
  if (auto ok = validate_carddav_url(*resolved); !ok) return std::unexpected(ok.error());
  return resolved->href();
}

// Finds the first opening or self-closing tag with this local name. The span runs from "<" to just
// past ">", as offsets into the `xml` passed in; a tag without ">" counts as not found.
std::optional<TagSpan> find_open_tag(std::string_view xml, std::string_view name) {
  std::size_t i = 0;
  while (i < xml.size()) {
    const std::size_t lt = xml.find('<', i);
    if (lt == std::string_view::npos) return std::nullopt;
    // Closing tags are stepped over whole, so "</D:href>" is not taken for an opening one.
    if (lt + 1 < xml.size() && xml[lt + 1] == '/') {
      const std::size_t gt = xml.find('>', lt + 1);
      if (gt == std::string_view::npos) return std::nullopt;
      i = gt + 1;
      continue;
    }
    // Declarations fall through here as well: "<?xml" gives the name "?xml", which matches no
    // element name searched for.
    const std::size_t end = tag_name_end(xml, lt + 1);
    if (local_name_is(xml.substr(lt + 1, end - lt - 1), name)) {
      const std::size_t gt = xml.find('>', end);
      if (gt == std::string_view::npos) return std::nullopt;
      return TagSpan{lt, gt + 1};
    }
    i = std::max(end, lt + 1);
  }
  return std::nullopt;
}

// Takes the first closing tag of that name and does not count nesting. Callers pass the text that
// starts after the opening tag, so the returned start is also the length of the element's content.
std::optional<TagSpan> find_close_tag(std::string_view xml, std::string_view name) {
  std::size_t i = 0;
  while (i < xml.size()) {
    const std::size_t lt = xml.find("</", i);
    if (lt == std::string_view::npos) return std::nullopt;
    const std::size_t end = tag_name_end(xml, lt + 2);
    if (local_name_is(xml.substr(lt + 2, end - lt - 2), name)) {
      const std::size_t gt = xml.find('>', end);
      // Unlike an opening tag, a closing tag cut off before its ">" is accepted and reaches to the
      // end of the text.
      return TagSpan{lt, gt == std::string_view::npos ? xml.size() : gt + 1};
    }
    i = std::max(end, lt + 2);
  }
  return std::nullopt;
}

std::optional<std::string> find_inner_text(std::string_view xml, std::string_view name) {
  auto open = find_open_tag(xml, name);
  if (!open) return std::nullopt;
  auto close = find_close_tag(xml.substr(open->end), name);
  if (!close) return std::nullopt;
  // Only the blanks at both ends go; markup and entities inside stay as written.
  return trimmed(xml.substr(open->end, close->start));
}

// Looks for the href inside the property only. A response block starts with an href of its own,
// which a search over the whole reply would return instead.
std::optional<std::string> extract_href(std::string_view xml, std::string_view property) {
  auto open = find_open_tag(xml, property);
  if (!open) return std::nullopt;
  auto close = find_close_tag(xml.substr(open->end), property);
  if (!close) return std::nullopt;
  return find_inner_text(xml.substr(open->end, close->start), "href");
}

// Copies out the content of each response element, in document order. A block without a closing
// tag ends the list, and the blocks before it are kept.
std::vector<std::string> iter_blocks(std::string_view xml) {
  std::vector<std::string> blocks;
  std::size_t cursor = 0;
  while (cursor < xml.size()) {
    const std::string_view rest = xml.substr(cursor);
    auto open = find_open_tag(rest, "response");
    if (!open) break;
    auto close = find_close_tag(rest.substr(open->end), "response");
    if (!close) break;
    blocks.emplace_back(rest.substr(open->end, close->start));
    // Both spans are relative to `rest`, hence the sum. The 11 characters cover "</response>";
    // after "</D:response>" the cursor stands at the remaining "e>", which the next search for "<"
    // passes over. A cursor beyond the end stops the loop.
    cursor += open->end + close->start + 11;
  }
  return blocks;
}

// Keeps the entries whose resourcetype contains an addressbook element. Entries lacking a needed
// element are skipped, but one address book href that absolute_url refuses fails the whole
// listing.
std::expected<std::vector<std::string>, std::string> extract_addressbook_collections(std::string_view xml,
                                                                                     std::string_view base) {
  std::vector<std::string> out;
  for (const std::string& block : iter_blocks(xml)) {
    const std::string_view b = block;
    auto open = find_open_tag(b, "resourcetype");
    if (!open) continue;
    // A plain resource may answer with "<D:resourcetype/>", which has no closing tag and so is
    // skipped here.
    auto close = find_close_tag(b.substr(open->end), "resourcetype");
    if (!close) continue;
    if (!find_open_tag(b.substr(open->end, close->start), "addressbook")) continue;
    auto href = find_inner_text(b, "href");
    if (!href) continue;
    auto url = absolute_url(base, *href);
    if (!url) return std::unexpected(url.error());
    out.push_back(std::move(*url));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> extract_vcard_hrefs(std::string_view xml, std::string_view base) {
  std::vector<std::string> out;
  auto parsed_base = weburl::parse(base);
  // Normalised by the same parser as the card URLs, so that the two can be compared as strings.
  const std::optional<std::string> self = parsed_base ? std::optional(parsed_base->href()) : std::nullopt;
  for (const std::string& block : iter_blocks(xml)) {
    auto href = find_inner_text(block, "href");
    if (!href) continue;
    // Either sign is enough. A name such as "card.vcf?x=1" fails the suffix test and depends on
    // the content type.
    const bool card = lowered(*href).ends_with(".vcf") ||
                      lowered(find_inner_text(block, "getcontenttype").value_or("")).find("vcard") != std::string::npos;
    // Comes before the href is resolved, so an unusable href on some other entry does not fail the
    // listing.
    if (!card) continue;
    auto url = absolute_url(base, *href);
    if (!url) return std::unexpected(url.error());
    // Servers may list the collection itself with a vCard content type; its
    // GET answers every card at once, which would read as one contact.
    if (self && *url == *self) continue;
    out.push_back(std::move(*url));
  }
  return out;
}

// Reads the name and the addresses from a card in two passes: first folded lines are joined, then
// each line is split at its first colon. The result is empty when the card has no usable address,
// even if it has a name.
std::optional<provider::RawContact> parse_vcard(std::string_view card) {
  // Unfold: a line break followed by one blank or tab disappears with it.
  std::string text;
  text.reserve(card.size());
  for (std::size_t i = 0; i < card.size(); ++i) {
    const bool crlf = card[i] == '\r' && i + 1 < card.size() && card[i + 1] == '\n';
    if (crlf || card[i] == '\n') {
      const std::size_t after = i + (crlf ? 2 : 1);
      if (after < card.size() && (card[after] == ' ' || card[after] == '\t')) {
        i = after;  // the loop's ++i steps over the blank
        continue;
      }
      text += '\n';
      if (crlf) ++i;
      continue;
    }
    text += card[i];
  }

  provider::RawContact contact;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + start, nl - start);
    // Moved on before any `continue` below, so a skipped line cannot be read again. For the last
    // line it becomes text.size() + 1, which ends the loop.
    start = nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string key = lowered(line.substr(0, colon));
    const std::string_view value = line.substr(colon + 1);
    // Drops a group prefix: "item1.email;type=home" becomes "email;type=home". A dot after a ";"
    // belongs to a parameter, so "email;x=a.b" stays whole.
    if (auto dot = key.find('.'); dot != std::string::npos && key.substr(0, dot).find(';') == std::string::npos)
      key.erase(0, dot + 1);
    // The name must be the whole key or be followed by ";", otherwise "n" would also match "note"
    // and "nickname".
    const auto is = [&](std::string_view name) {
      return key == name || (key.size() > name.size() && key.starts_with(name) && key[name.size()] == ';');
    };
    if (is("fn")) {
      // The first line that yields a non-empty name wins, whether it is FN or N.
      if (contact.name.empty()) contact.name = trimmed(value);
    } else if (is("n")) {
      if (!contact.name.empty()) continue;
      std::vector<std::string> parts;
      std::size_t from = 0;
      // Splits off at most four fields and leaves the rest as a fifth. "Doe;Jane;;;" gives "Doe",
      // "Jane" and three empty fields, hence "Jane Doe".
      while (parts.size() < 4) {
        const std::size_t semi = value.find(';', from);
        if (semi == std::string_view::npos) break;
        parts.push_back(trimmed(value.substr(from, semi - from)));
        from = semi + 1;
      }
      // Runs even for an empty value, so parts[0] exists.
      parts.push_back(trimmed(value.substr(from)));
      const std::string& family = parts[0];
      const std::string given = parts.size() > 1 ? parts[1] : std::string();
      if (!given.empty() && !family.empty()) contact.name = given + " " + family;
      else contact.name = !given.empty() ? given : family;
    } else if (is("email")) {
      // Addresses are lower-cased and need an "@"; repeated ones are kept.
      std::string address = lowered(trimmed(value));
      if (address.find('@') != std::string::npos) contact.emails.push_back(std::move(address));
    }
    if (nl == text.size()) break;
  }
  if (contact.emails.empty()) return std::nullopt;
  return contact;
}

// The strings are taken by value because the coroutine needs them after it has been suspended.
// `client` is only borrowed and must outlive the call.
asio::awaitable<std::expected<std::string, std::string>> propfind(const http::Session& client, std::string url,
                                                                 std::string depth, std::string_view body,
                                                                 std::string user, std::string password) {
  http::Request r = dav_request("PROPFIND", url, user, password);
  r.headers.push_back({"Depth", depth});
  r.headers.push_back({"Content-Type", "application/xml; charset=utf-8"});
  r.body = std::string(body);
  auto sent = co_await send_checked(client, std::move(r));
  if (!sent) {
    // An error that carries a status passes its message on unchanged; the others get the method
    // and URL in front.
    if (sent.error().status) co_return std::unexpected(sent.error().message);
    co_return std::unexpected("PROPFIND " + url + ": " + sent.error().message);
  }
  if (sent->status == 207 || (sent->status >= 200 && sent->status < 300)) co_return std::move(sent->body);
  // A fixed word without URL or body, so that rejected credentials can be told from other
  // failures.
  if (sent->status == 401) co_return std::unexpected(std::string("AUTH_EXPIRED"));
  co_return std::unexpected("PROPFIND " + url + " " + http::status_text(sent->status) + ": " + sent->body);
}

// A 401 gets no special word here, unlike in propfind; card_worker, which calls this, drops the
// error text.
asio::awaitable<std::expected<std::string, std::string>> get_vcard(const http::Session& client, std::string url,
                                                                  std::string user, std::string password) {
  http::Request r = dav_request("GET", url, user, password);
  r.headers.push_back({"Accept", "text/vcard,text/x-vcard,*/*"});
  auto sent = co_await send_checked(client, std::move(r));
  if (!sent) {
    if (sent.error().status) co_return std::unexpected(sent.error().message);
    co_return std::unexpected("GET vcard " + url + ": " + sent.error().message);
  }
  if (sent->status >= 200 && sent->status < 300) co_return std::move(sent->body);
  co_return std::unexpected("GET vcard " + url + " " + http::status_text(sent->status));
}

namespace {

// The cards of one collection, at most `in_flight` downloads at a time, each
// worker on its own connection; contacts in the order downloads finished.
struct CollectionRun {
  // Guards `next`, `handled` and the contact list, and keeps the progress calls from overlapping.
  std::mutex mutex;
  std::vector<std::string> urls;
  std::size_t next = 0;
  // Counts finished downloads, failed ones included; `next` counts those handed out and is
  // therefore never smaller.
  std::size_t handled = 0;
  // Atomic because fetch_contacts_for_account reads it without the mutex.
  std::atomic<bool> stop{false};
  // This pointer and the next borrow locals of fetch_contacts_for_account, which must stay alive
  // until the last worker has ended.
  std::vector<provider::RawContact>* contacts = nullptr;
  provider::ContactProgress* progress = nullptr;
};

asio::awaitable<void> card_worker(std::shared_ptr<CollectionRun> run, std::string user, std::string password) {
  http::Session client;
  for (;;) {
    std::string url;
    {
      // The inner scope releases the lock before the download. Held across the co_await, it would
      // block the other workers and might be unlocked on a different thread.
      std::lock_guard lock(run->mutex);
      if (run->stop || run->next >= run->urls.size()) co_return;
      url = run->urls[run->next++];
    }
    auto card = co_await get_vcard(client, url, user, password);
    // Held to the end of the round, which contains no further suspension.
    std::lock_guard lock(run->mutex);
    // A download that finishes after the stop is dropped and reports no more progress.
    if (run->stop) co_return;
    // Counted before the result is looked at, so failed cards also bring the count to urls.size()
    // and the final report is made.
    ++run->handled;
    if (card)
      if (auto contact = parse_vcard(*card)) run->contacts->push_back(std::move(*contact));
    // With 25 cards the reports come at 10, 20 and 25; with 20 cards, at 10 and 20.
    if (run->handled % 10 == 0 || run->handled == run->urls.size()) {
      // A true answer asks to stop. The first two numbers concern this collection, the third all
      // contacts gathered so far in the account.
      if ((*run->progress)(run->handled, run->urls.size(), run->contacts->size())) run->stop = true;
    }
  }
}

}  // namespace

asio::awaitable<std::expected<std::vector<provider::RawContact>, std::string>> fetch_contacts_for_account(
    spine::AppHandle, accounts::Account account, provider::ContactProgress progress) {
  const CardDavSettings s = carddav_settings();
  // These refer to the by-value parameter `account`, which lives in the coroutine frame and so
  // survives each co_await.
  const std::string& user = account.email;
  const std::string& password = account.password;
  http::Session client;

  // Depth "0" asks about the resource itself; the listings further down use "1" to include its
  // direct children.
  auto root_reply = co_await propfind(client, s.service_root, "0", kBodyPrincipal, user, password);
  if (!root_reply) co_return std::unexpected(root_reply.error());
  auto principal_href = extract_href(*root_reply, "current-user-principal");
  if (!principal_href) co_return std::unexpected(std::string("CardDAV: principal URL not found"));
  auto principal = absolute_url(s.service_root, *principal_href);
  if (!principal) co_return std::unexpected(principal.error());

  auto principal_reply = co_await propfind(client, *principal, "0", kBodyHomeSet, user, password);
  if (!principal_reply) co_return std::unexpected(principal_reply.error());
  auto home_href = extract_href(*principal_reply, "addressbook-home-set");
  if (!home_href) co_return std::unexpected(std::string("CardDAV: addressbook-home-set not found"));
  // A reply's hrefs are relative to the URL that answered it, which may be
  // a partition host rather than the service root.
  auto home = absolute_url(*principal, *home_href);
  if (!home) co_return std::unexpected(home.error());

  auto home_reply = co_await propfind(client, *home, "1", kBodyResourceType, user, password);
  if (!home_reply) co_return std::unexpected(home_reply.error());
  auto collections = extract_addressbook_collections(*home_reply, *home);
  if (!collections) co_return std::unexpected(collections.error());
  // An account without any address book is an error, whereas an address book without cards is just
  // passed over below.
  if (collections->empty()) co_return std::unexpected(std::string("CardDAV: no address book collections found"));

  std::vector<provider::RawContact> contacts;
  for (const std::string& collection : *collections) {
    auto listing = co_await propfind(client, collection, "1", kBodyContentType, user, password);
    // A failed listing ends the fetch and discards the contacts of earlier collections; a failed
    // single card costs only that card.
    if (!listing) co_return std::unexpected(listing.error());
    auto cards = extract_vcard_hrefs(*listing, collection);
    if (!cards) co_return std::unexpected(cards.error());
    if (cards->empty()) continue;

    auto run = std::make_shared<CollectionRun>();
    run->urls = std::move(*cards);
    run->contacts = &contacts;
    run->progress = &progress;
    std::vector<asio::awaitable<void>> workers;
    // At least one worker and no more than there are cards: a setting of 8 with 3 cards gives 3
    // workers, a setting of 0 gives 1.
    const std::size_t n = std::min(std::max<std::size_t>(1, s.cards_in_flight), run->urls.size());
    for (std::size_t i = 0; i < n; ++i) workers.push_back(card_worker(run, user, password));
    co_await rt::run_all(std::move(workers), "carddav card download");
    // Applies also when the stop was asked for at the very last card: the contacts are then
    // discarded although all were handled.
    if (run->stop) co_return std::unexpected(std::string("ABORTED"));
  }
  co_return contacts;
}

}  // namespace contacts::icloud
