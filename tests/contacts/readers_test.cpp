// The three contact readers: the vCard, tag-scanner, URL and JSON rules as
// tables, and the People and Graph readers against the Google and Microsoft
// stand-ins over HTTPS (paging, totals, refusals, a next-page link to
// another host, stopping mid-read).
#include "account_list/account_store.h"
#include "account_list/keyring_env.h"
#include "gmail/contacts.h"
#include "gmail/settings.h"
#include "imap/contacts.h"
#include "outlook/contacts.h"
#include "outlook/settings.h"
#include "peers/standin_peer.h"
#include "platform/runtime/runtime.h"
#include "platform/util/url.h"
#include "platform/weburl/weburl.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

using accounts::Account;
using accounts_test::KeyringEnvironment;
using accounts_test::SecretFixture;
using nlohmann::json;
using provider::RawContact;
using namespace std::chrono_literals;

namespace {

// Blocks the test thread until the coroutine has finished on the runtime's executor; get()
// rethrows whatever it threw.
template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
}

// ---------------------------------------------------------------- vCards

TEST(ParseVcard, ReadsNamesAndAddressesAsTheCardsWriteThem) {
  // An empty want means the card yields no contact at all, which differs from a contact whose name
  // is empty.
  struct Case {
    const char* what;
    std::string card;
    std::optional<RawContact> want;
  };
  // Whichever of FN and N comes first with a usable value decides the name, and N is turned round
  // to given, then family. With an escaped semicolon, "Lee\;Jr;Ann" splits into "Lee\", "Jr" and
  // "Ann", so the family is "Lee\", the given name is "Jr" and the result is "Jr Lee\". Addresses
  // are lower-cased but not deduplicated, so b, a and B at x.test come out as b, a, b.
  const std::vector<Case> cases = {
      {"FN first is trimmed", "BEGIN:VCARD\r\nFN:  Ann Lee \r\nN:Lee;Ann;;;\r\nEMAIL:ann@x.test\r\nEND:VCARD\r\n",
       RawContact{"Ann Lee", {"ann@x.test"}, {}}},
      {"N first composes given then family", "N: Lee ; Ann ;;;\nFN:Somebody Else\nEMAIL:ann@x.test\n",
       RawContact{"Ann Lee", {"ann@x.test"}, {}}},
      {"blank FN leaves the name to N", "FN:   \r\nN:Lee;Ann\r\nEMAIL:a@x.test\r\n", RawContact{"Ann Lee", {"a@x.test"}, {}}},
      {"N with the family name alone", "N:Lee\nEMAIL:a@x.test\n", RawContact{"Lee", {"a@x.test"}, {}}},
      {"group prefix, type parameter, case and trailing blank",
       "item1.EMAIL;TYPE=INTERNET,pref:Ann.Lee@Example.ORG \r\nFN:Ann\r\n", RawContact{"Ann", {"ann.lee@example.org"}, {}}},
      {"a value without an at sign is dropped", "FN:Ann\nEMAIL:not-an-address\nEMAIL:b@x.test\n",
       RawContact{"Ann", {"b@x.test"}, {}}},
      {"no usable address gives nothing", "FN:Ann\nEMAIL:nobody\nTEL:123\n", std::nullopt},
      {"a folded address is joined first", "FN:Ann\r\nEMAIL:ann.lee@exa\r\n mple.org\r\n",
       RawContact{"Ann", {"ann.lee@example.org"}, {}}},
      {"a tab folds too, lone line feeds count", "FN:Zo\n\të Ålander\nEMAIL:z@x.test\n",
       RawContact{"Zoë Ålander", {"z@x.test"}, {}}},
      {"non-ASCII names survive", "VERSION:4.0\nFN:Jürgen Ñúñez 山田\nEMAIL;TYPE=work:j@x.test\n",
       RawContact{"Jürgen Ñúñez 山田", {"j@x.test"}, {}}},
      {"duplicates and card order are kept", "EMAIL:b@x.test\nEMAIL:a@x.test\nEMAIL:B@x.test\n",
       RawContact{"", {"b@x.test", "a@x.test", "b@x.test"}, {}}},
      {"escapes are literal and an escaped semicolon still splits N", "N:Lee\\;Jr;Ann\nEMAIL:a@x.test\n",
       RawContact{"Jr Lee\\", {"a@x.test"}, {}}},
      {"several cards in one reply make one contact",
       "BEGIN:VCARD\nFN:First\nEMAIL:1@x.test\nEND:VCARD\nBEGIN:VCARD\nFN:Second\nEMAIL:2@x.test\nEND:VCARD\n",
       RawContact{"First", {"1@x.test", "2@x.test"}, {}}},
      {"keys that only start like FN or EMAIL are other properties", "FNAME:No\nEMAILS:x@x.test\nEMAIL:y@x.test\n",
       RawContact{"", {"y@x.test"}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(contacts::icloud::parse_vcard(c.card), c.want) << c.what;
}

// ----------------------------------------------------------- tag scanner

TEST(TagScanner, MatchesLocalNamesInAnyCaseAndPrefix) {
  using namespace contacts::icloud;
  struct Case {
    std::string xml, tag;
    std::optional<std::string> inner;
  };
  // The local name must match as a whole, so hrefs is passed over, as are a stray closing tag and
  // the XML declaration. The inner text comes back trimmed. An element that is never closed, or
  // closes itself, gives nothing and not an empty string.
  const std::vector<Case> cases = {
      {"<D:HREF>/a/</D:HREF>", "href", "/a/"},
      {"<href> /b/ </href>", "href", "/b/"},
      {"<x:href xmlns:x='DAV:'>/c/</x:HREF>", "href", "/c/"},
      {"<D:hrefs>no</D:hrefs><D:href>/d/</D:href>", "href", "/d/"},
      {"</D:href><D:href>/e/</D:href>", "href", "/e/"},
      {"<?xml version='1.0'?><D:href>/f/</D:href>", "href", "/f/"},
      {"<D:href>/g/", "href", std::nullopt},
      {"<D:href/>", "href", std::nullopt},
      {"", "href", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_inner_text(c.xml, c.tag), c.inner) << c.xml;

  // The first href in this reply is the "/" of the response itself. Taking it would be wrong, so
  // the search has to stay inside the named element, where "/ann/" is found.
  const std::string principal =
      "<d:multistatus xmlns:d='DAV:'><d:response><d:href>/</d:href><d:propstat><d:prop>"
      "<d:current-user-principal><d:href>/ann/</d:href></d:current-user-principal></d:prop></d:propstat></d:response>"
      "</d:multistatus>";
  EXPECT_EQ(extract_href(principal, "current-user-principal"), "/ann/");
  // The element is there but holds no href, which counts as not found.
  EXPECT_EQ(extract_href("<d:current-user-principal><d:unauthenticated/></d:current-user-principal>",
                         "current-user-principal"),
            std::nullopt);

  // The blocks come back as inner text in document order, whatever prefix or case the tags use.
  const std::string three = "<R><response>1</response><D:response>2</D:response><x:RESPONSE>3</x:RESPONSE></R>";
  EXPECT_EQ(iter_blocks(three), (std::vector<std::string>{"1", "2", "3"}));
}

// --------------------------------------------------------------- URLs

class CardDavUrls : public ::testing::Test {
 protected:
  // The settings are global to the process. This fixes the root and the domain for the URL rules,
  // and TearDown puts back what was there before.
  void SetUp() override {
    saved_ = contacts::icloud::carddav_settings();
    auto s = saved_;
    s.service_root = "https://contacts.icloud.com/";
    s.trusted_domain = "icloud.com";
    contacts::icloud::set_carddav_settings(s);
  }
  void TearDown() override { contacts::icloud::set_carddav_settings(saved_); }
  contacts::icloud::CardDavSettings saved_;
};

TEST_F(CardDavUrls, OnlyHttpsOnTheTrustedDomainWithoutUserOrPortIsFollowed) {
  using contacts::icloud::absolute_url;
  struct Case {
    std::string href;
    std::expected<std::string, std::string> want;
  };
  const std::string base = "https://contacts.icloud.com/";
  // The domain matches itself or a name that ends in a dot and the domain: "evilicloud.com" ends
  // in the same letters and is still refused. Hosts are compared and returned in lower case. An
  // explicit :443 is the https default and vanishes from the result, whereas 8443 is an error. A
  // user name or a password alone is enough for refusal.
  const std::vector<Case> cases = {
      {"/123/principal/", "https://contacts.icloud.com/123/principal/"},
      {"card.vcf", "https://contacts.icloud.com/card.vcf"},
      {"https://p42-contacts.icloud.com:443/123/carddavhome/", "https://p42-contacts.icloud.com/123/carddavhome/"},
      {"https://ICLOUD.com/x", "https://icloud.com/x"},
      {"http://p42-contacts.icloud.com/x", std::unexpected("CardDAV: refusing non-https href (http)")},
      {"https://evil.test/icloud.com/", std::unexpected("CardDAV: refusing href with untrusted host \"evil.test\"")},
      {"https://EvilIcloud.COM/", std::unexpected("CardDAV: refusing href with untrusted host \"evilicloud.com\"")},
      {"https://icloud.com.evil.test/", std::unexpected("CardDAV: refusing href with untrusted host \"icloud.com.evil.test\"")},
      {"https://ann@p42-contacts.icloud.com/", std::unexpected("CardDAV: refusing href with embedded userinfo")},
      {"https://:pw@p42-contacts.icloud.com/", std::unexpected("CardDAV: refusing href with embedded userinfo")},
      {"https://p42-contacts.icloud.com:8443/", std::unexpected("CardDAV: refusing href with non-default port 8443")},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_url(base, c.href), c.want) << c.href;
  // Only the start of the message is checked, because the URL parser's own reason follows it.
  auto bad_base = absolute_url("not a url", "/x");
  ASSERT_FALSE(bad_base);
  EXPECT_TRUE(bad_base.error().starts_with("CardDAV: invalid base url \"not a url\": ")) << bad_base.error();
  // The brackets announce an IPv6 literal and "zz" is not one, so the href fails to parse before
  // any host rule applies.
  auto bad_href = absolute_url(base, "https://[zz]/");
  ASSERT_FALSE(bad_href);
  EXPECT_TRUE(bad_href.error().starts_with("CardDAV: invalid href \"https://[zz]/\": ")) << bad_href.error();
}

TEST_F(CardDavUrls, CollectionsAndCardsAreTakenFromTheirBlocks) {
  using namespace contacts::icloud;
  // Four responses, two of them address books. The home is a plain collection and "self" has an
  // empty resource type, so both drop out. The last book is on another host of the trusted domain
  // and spells its tag in capitals; both are accepted, and its absolute URL is kept.
  const std::string home =
      "<d:multistatus xmlns:d='DAV:' xmlns:c='urn:ietf:params:xml:ns:carddav'>"
      "<d:response><d:href>/123/carddavhome/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>"
      "</d:resourcetype></d:prop></d:propstat></d:response>"
      "<d:response><d:href>/123/carddavhome/card/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>"
      "<c:addressbook/></d:resourcetype></d:prop></d:propstat></d:response>"
      "<d:response><d:href>/123/carddavhome/self/</d:href><d:propstat><d:prop><d:resourcetype/></d:prop>"
      "</d:propstat></d:response>"
      "<d:response><d:href>https://p42-contacts.icloud.com/123/work/</d:href><d:propstat><d:prop><d:resourcetype>"
      "<C:ADDRESSBOOK/></d:resourcetype></d:prop></d:propstat></d:response></d:multistatus>";
  EXPECT_EQ(extract_addressbook_collections(home, "https://contacts.icloud.com/"),
            (std::vector<std::string>{"https://contacts.icloud.com/123/carddavhome/card/",
                                      "https://p42-contacts.icloud.com/123/work/"}));
  // One book on a foreign host fails the whole extraction; it is not skipped in favour of the
  // others.
  const std::string foreign =
      "<d:response><d:href>https://evil.test/book/</d:href><d:resourcetype><c:addressbook/></d:resourcetype>"
      "</d:response>";
  EXPECT_EQ(extract_addressbook_collections(foreign, "https://contacts.icloud.com/"),
            std::unexpected(std::string("CardDAV: refusing href with untrusted host \"evil.test\"")));

  // An entry counts as a card by its suffix or by its content type. A.VCF passes on the suffix in
  // capitals although its type is text/plain, and b passes on text/vcard with the charset ignored.
  // c.txt has neither. The last entry says text/vcard but is the collection's own URL, which is
  // left out.
  const std::string book =
      "<d:multistatus xmlns:d='DAV:'>"
      "<d:response><d:href>/123/card/</d:href><d:propstat><d:prop><d:getcontenttype>httpd/unix-directory"
      "</d:getcontenttype></d:prop></d:propstat></d:response>"
      "<d:response><d:href>/123/card/A.VCF</d:href><d:propstat><d:prop><d:getcontenttype>text/plain"
      "</d:getcontenttype></d:prop></d:propstat></d:response>"
      "<d:response><d:href>/123/card/b</d:href><d:propstat><d:prop><d:getcontenttype>text/vcard; charset=utf-8"
      "</d:getcontenttype></d:prop></d:propstat></d:response>"
      "<d:response><d:href>/123/card/c.txt</d:href></d:response>"
      "<d:response><d:href>https://p42-contacts.icloud.com/123/card/</d:href><d:propstat><d:prop>"
      "<d:getcontenttype>text/vcard</d:getcontenttype></d:prop></d:propstat></d:response></d:multistatus>";
  EXPECT_EQ(extract_vcard_hrefs(book, "https://p42-contacts.icloud.com/123/card/"),
            (std::vector<std::string>{"https://p42-contacts.icloud.com/123/card/A.VCF",
                                      "https://p42-contacts.icloud.com/123/card/b"}));
}

// ------------------------------------------------------- People and Graph

TEST(PersonToRaw, PicksTheNameAddressesAndPhotoAsTheServiceListsThem) {
  using contacts::gmail::Person;
  using contacts::gmail::person_to_raw;
  // The braces in the cases fill a Person in the order names, addresses, photos. A name is
  // display, given, family; a photo is its URL and whether it is the service's default picture.
  struct Case {
    const char* what;
    Person person;
    std::optional<RawContact> want;
  };
  const std::vector<Case> cases = {
      {"blank and absent values yield nothing", Person{{}, {std::string("  "), std::nullopt}, {}}, std::nullopt},
      {"no names: empty name", Person{{}, {std::string(" Ann@X.test ")}, {}}, RawContact{"", {" Ann@X.test "}, {}}},
      {"a blank display name gives way to the next entry's given name",
       Person{{{std::string("  "), {}, {}}, {{}, std::string("Ann"), {}}}, {std::string("a@x.test")}, {}},
       RawContact{"Ann", {"a@x.test"}, {}}},
      {"given and empty family keep the blank", Person{{{{}, std::string("Ann"), std::string("")}}, {std::string("a@x.test")}, {}},
       RawContact{"Ann ", {"a@x.test"}, {}}},
      {"the first non-default photo decides",
       Person{{}, {std::string("a@x.test")}, {{std::string("A"), true}, {std::string("B"), false}, {std::string("C"), false}}},
       RawContact{"", {"a@x.test"}, std::string("B")}},
      {"a first non-default photo without url means none",
       Person{{}, {std::string("a@x.test")}, {{std::nullopt, false}, {std::string("B"), false}}},
       RawContact{"", {"a@x.test"}, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(person_to_raw(c.person), c.want) << c.what;
}

TEST(GraphToRaw, ComposesTheNameFromItsParts) {
  using contacts::outlook::GraphContact;
  using contacts::outlook::graph_to_raw;
  const std::optional<std::string> none;
  // The first three arguments of each contact are display name, given name and surname, followed
  // by the list of addresses.
  const auto s = [](const char* v) { return std::optional<std::string>(v); };
  EXPECT_EQ(graph_to_raw({s("Ann Lee"), s("x"), s("y"), {s("a@x.test")}}), (RawContact{"Ann Lee", {"a@x.test"}, {}}));
  // A blank display name counts as absent, so the name is put together from the given name and the
  // surname.
  EXPECT_EQ(graph_to_raw({s(" "), s("Ann"), s("Lee"), {s("a@x.test")}}), (RawContact{"Ann Lee", {"a@x.test"}, {}}));
  // A blank given name is left out together with its separator, so the result is "Lee" with no
  // leading blank.
  EXPECT_EQ(graph_to_raw({none, s(" "), s("Lee"), {s("a@x.test")}}), (RawContact{"Lee", {"a@x.test"}, {}}));
  EXPECT_EQ(graph_to_raw({none, none, none, {s("a@x.test"), s(" "), none}}), (RawContact{"", {"a@x.test"}, {}}));
  // A name alone is not enough: without a usable address there is no contact.
  EXPECT_EQ(graph_to_raw({s("Ann"), none, none, {s("  "), none}}), std::nullopt);
}

TEST(ContactPages, AValueOfTheWrongTypeMakesThePageUnreadable) {
  // One wrong value anywhere, even deep inside a single person, makes the whole page unreadable;
  // the rest of the page is not salvaged. The negative total shows that the count must be
  // unsigned.
  const std::vector<std::string> bad_people = {
      "[]", "{\"connections\": null}", "{\"connections\": [{\"names\": {}}]}",
      "{\"connections\": [{\"emailAddresses\": [{\"value\": 5}]}]}", "{\"totalPeople\": -1}",
      "{\"connections\": [{\"photos\": [{\"default\": \"yes\"}]}]}", "{\"nextPageToken\": 3}", "not json"};
  for (const auto& body : bad_people) EXPECT_FALSE(contacts::gmail::parse_connections(body)) << body;
  auto ok = contacts::gmail::parse_connections(
      "{\"connections\": [{\"names\": null}], \"nextPageToken\": null, \"totalPeople\": null, \"other\": [1]}");
  ASSERT_FALSE(ok) << "null is a wrong type for a list";
  // Null is fine for the page token, and a person without any lists still counts as a connection.
  // Whether it has a usable address is decided later, in person_to_raw.
  ok = contacts::gmail::parse_connections("{\"connections\": [{\"resourceName\": null}], \"nextPageToken\": null}");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->connections.size(), 1u);

  const std::vector<std::string> bad_graph = {"{\"value\": {}}", "{\"value\": [{\"emailAddresses\": [1]}]}",
                                              "{\"@odata.nextLink\": 1}", "{\"value\": [{\"surname\": []}]}"};
  for (const auto& body : bad_graph) EXPECT_FALSE(contacts::outlook::parse_graph_page(body)) << body;
}

// refuse_next_link returns nothing when the link may be followed and a reason when it may not.
// Scheme, host and port must all equal those of the root.
TEST(GraphNextLink, CarriesTheTokenOnlyToTheGraphRoot) {
  using contacts::outlook::refuse_next_link;
  const std::string root = "https://graph.microsoft.com";
  EXPECT_EQ(refuse_next_link("https://graph.microsoft.com/v1.0/me/contacts?$skip=100", root), std::nullopt);
  // Case in the host and an explicit default port do not change the origin, so this is the same
  // place.
  EXPECT_EQ(refuse_next_link("https://GRAPH.microsoft.com:443/v1.0/me/contacts", root), std::nullopt);
  // A different scheme, port or host, the root's host as a mere prefix or path, and embedded
  // credentials are all refused. So is a relative link, which is not resolved against the root.
  for (const char* link : {"http://graph.microsoft.com/v1.0/me/contacts", "https://graph.microsoft.com:444/x",
                           "https://graph.microsoft.com.evil.test/x", "https://evil.test/graph.microsoft.com",
                           "https://u:p@graph.microsoft.com/x", "/v1.0/me/contacts"})
    EXPECT_NE(refuse_next_link(link, root), std::nullopt) << link;
}

// Both stand-ins over HTTPS; one trust store for both.
peers::StandinPeer* google = nullptr;
// Both pointers are null until PeersEnvironment::SetUp has run, so only tests and fixtures may use
// them, not static initialisers. The environment owns the peers and deletes them after the last
// test.
peers::StandinPeer* microsoft = nullptr;

class PeersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    google = new peers::StandinPeer("google", true);
    microsoft = new peers::StandinPeer("microsoft", true);
    ::setenv("SSL_CERT_FILE", google->ca_file().c_str(), 1);
  }
  void TearDown() override {
    delete google;
    delete microsoft;
  }
};
// googletest sets environments up in the order they are registered and tears them down in reverse,
// so the keyring is there before the peers start and outlives them.
const auto* const kKeyring = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);
const auto* const kPeers = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

// One call of the progress callback. The total stays optional here, so a test can tell "not
// stated" from zero, and the defaulted comparison lets whole lists be compared.
struct Progress {
  std::uint64_t fetched;
  std::optional<std::uint64_t> total;
  std::uint64_t valid;
  bool operator==(const Progress&) const = default;
};

class Readers : public SecretFixture {
 protected:
  void SetUp() override {
    SecretFixture::SetUp();
    // Has to come before stored() loads the account list, or accounts kept from an earlier test
    // could turn up in it.
    accounts::reset_account_store_for_tests();
    google->reset();
    microsoft->reset();
    gmail::GmailSettings g = gmail::gmail_settings();
    g.token_endpoint = google->origin() + "/token";
    g.people_base = google->origin();
    g.connect_timeout = 2s;
    g.timeout = 5s;
    gmail::set_gmail_settings(g);
    outlook::OutlookSettings o = outlook::outlook_settings();
    o.authority = microsoft->origin() + "/consumers";
    o.graph_base = microsoft->origin();
    o.connect_timeout = 2s;
    o.timeout = 5s;
    outlook::set_outlook_settings(o);
    app_.state = &state_;
    app_.data_dir = data_dir_ + "/data";
  }

  // Saves a connected account and makes its refresh token the only one the peer accepts. It
  // appends to the saved list, so a loop adds a new account with a fresh id each time. The wait
  // makes sure the secret has been written before the read begins.
  Account stored(const std::string& provider, const std::string& refresh, peers::StandinPeer& peer) {
    Account a;
    a.id = util::uuid_v4();
    a.provider = provider;
    a.email = "someone@" + provider + ".test";
    a.status = "connected";
    a.password = refresh;
    // The tests set people or contacts after this call and still obtain a token, so a later
    // set_state must leave the keys it does not name alone.
    peer.set_state({{"refreshTokens", json::array({refresh})}});
    auto list = accounts::load_accounts(app_);
    list->push_back(a);
    EXPECT_TRUE(accounts::save_accounts(app_, *list));
    accounts::wait_for_secret_jobs();
    return a;
  }

  // Without an argument the read is never stopped. Otherwise the report is stored first and then
  // counted, so recorder(1) stops at the very first one. The count is the size of reports_, so a
  // second read in the same test needs the list cleared. The callable holds this and must not
  // outlive the fixture.
  provider::ContactProgress recorder(std::optional<std::size_t> stop_after = std::nullopt) {
    return [this, stop_after](std::uint64_t f, std::optional<std::uint64_t> t, std::uint64_t v) {
      reports_.push_back({f, t, v});
      return stop_after && reports_.size() >= *stop_after;
    };
  }

  // Selects requests by the start of their path and returns path and query joined. The recorded
  // query brings its own question mark, so the two are simply appended.
  std::vector<std::string> paths(peers::StandinPeer& peer, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& r : peer.requests())
      if (std::string(r["path"]).starts_with(prefix)) out.push_back(r["path"].get<std::string>() + r["query"].get<std::string>());
    return out;
  }

  spine::AppState state_;
  spine::AppHandle app_;
  std::vector<Progress> reports_;
};

json people(int n) {
  json out = json::array();
  for (int i = 0; i < n; ++i) {
    json p{{"resourceName", "people/c" + std::to_string(i)}, {"names", {{{"displayName", "Person " + std::to_string(i)}}}}};
    // Persons 3, 10, 17 and so on have no address, which lets the tests tell fetched persons from
    // usable ones.
    if (i % 7 != 3) p["emailAddresses"] = {{{"value", "p" + std::to_string(i) + "@x.test"}}};
    out.push_back(p);
  }
  return out;
}

TEST_F(Readers, PeoplePagesAreFollowedWithTheirTokenAndTheFirstStatedTotal) {
  auto a = stored("gmail", "1//rt-seed", *google);
  // 2100 people make pages of 1000, 1000 and 100. The total is stated only on the page with index
  // 1, so the first report has none, and the third still shows the figure taken from the second.
  google->set_state({{"people", people(2100)}, {"peopleTotalOnPages", {1}}});
  auto read = run(contacts::gmail::fetch_contacts_for_account(app_, a, recorder()));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->scope_granted, true);
  const std::size_t usable = 2100 - 300;  // every seventh person from the fourth has no address
  EXPECT_EQ(read->contacts.size(), usable);
  EXPECT_EQ(read->contacts.front(), (RawContact{"Person 0", {"p0@x.test"}, {}}));
  // Among the first 1000 persons 143 have no address, which leaves 857; among the first 2000 it is
  // 286, which leaves 1714. The first number counts every person fetched and the last only the
  // usable ones.
  EXPECT_EQ(reports_, (std::vector<Progress>{{1000, std::nullopt, 857}, {2000, 2100, 1714}, {2100, 2100, usable}}));
  EXPECT_EQ(paths(*google, "/v1/people"),
            (std::vector<std::string>{
                "/v1/people/me/connections?personFields=names%2CemailAddresses%2Cphotos&pageSize=1000",
                "/v1/people/me/connections?personFields=names%2CemailAddresses%2Cphotos&pageSize=1000&pageToken=pt-1000",
                "/v1/people/me/connections?personFields=names%2CemailAddresses%2Cphotos&pageSize=1000&pageToken=pt-2000"}));
}

TEST_F(Readers, TheScopeFlagFollowsTheTokenReply) {
  struct Case {
    // A null scope stands for a reply that does not say what was granted, and that is taken as
    // granted.
    json scope;
    bool granted;
  };
  // The scope is matched as a whole word in a list separated by blanks, so a longer name that
  // begins with it does not count.
  for (const auto& c : {Case{"https://www.googleapis.com/auth/gmail.modify", false},
                        Case{"https://www.googleapis.com/auth/contacts.readonly.extra", false},
                        Case{nullptr, true},
                        Case{"x https://www.googleapis.com/auth/contacts.readonly", true}}) {
    google->reset();
    auto a = stored("gmail", "1//rt-seed", *google);
    google->set_state({{"scope", c.scope}, {"people", people(3)}});
    auto read = run(contacts::gmail::fetch_contacts_for_account(app_, a, recorder()));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->scope_granted, c.granted) << c.scope.dump();
    // A missing scope does not end the read here: the flag is only reported, and the contacts
    // arrive in every case. None of the first three persons lacks an address.
    EXPECT_EQ(read->contacts.size(), 3u);
  }
}

TEST_F(Readers, PeopleRefusalsEndTheReadWithTheirText) {
  struct Case {
    json fault;
    // Only the start of the error is compared, since a parse failure goes on with the parser's own
    // text.
    std::string error;
  };
  const std::string path = "/v1/people/me/connections";
  // With 2500 people there are three pages, and skip 2 lets two of them through, so the 401
  // strikes in the middle of the read and the pages already fetched are not returned. For a 403
  // the reason in the body decides: both spellings of a missing permission end as
  // INSUFFICIENT_SCOPE, and a body without a known reason is passed on as text.
  const std::vector<Case> cases = {
      {{{"status", 401}, {"skip", 2}}, "AUTH_EXPIRED"},
      {{{"status", 403}, {"body", "{\"error\":{\"status\":\"PERMISSION_DENIED\",\"details\":[{\"reason\":\"SERVICE_DISABLED\"}]}}"}},
       "PEOPLE_API_DISABLED"},
      {{{"status", 403}, {"body", "{\"error\":{\"details\":[{\"reason\":\"ACCESS_TOKEN_SCOPE_INSUFFICIENT\"}]}}"}},
       "INSUFFICIENT_SCOPE"},
      {{{"status", 403}, {"body", "{\"errors\":[{\"reason\":\"insufficientPermissions\"}]}"}}, "INSUFFICIENT_SCOPE"},
      {{{"status", 403}, {"body", "quota"}}, "People API 403: quota"},
      {{{"status", 503}, {"body", "later"}}, "People API 503: later"},
      {{{"malformed", true}}, "Parse connections: "},
  };
  for (const auto& c : cases) {
    google->reset();
    auto a = stored("gmail", "1//rt-seed", *google);
    google->set_state({{"people", people(2500)}});
    json fault = c.fault;
    fault["path"] = path;
    google->fault(fault);
    auto read = run(contacts::gmail::fetch_contacts_for_account(app_, a, recorder()));
    ASSERT_FALSE(read) << c.error;
    EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
  }
  google->reset();
  // stored() registers the token with the peer and the next line takes it away again, so the
  // refusal comes from the token request. That gives REFRESH_EXPIRED, distinct from the
  // AUTH_EXPIRED of a refused contact request.
  auto a = stored("gmail", "1//rt-unknown-to-google", *google);
  google->set_state({{"refreshTokens", json::array()}});
  auto refused = run(contacts::gmail::fetch_contacts_for_account(app_, a, recorder()));
  EXPECT_EQ(refused, std::unexpected(std::string("REFRESH_EXPIRED")));
}

TEST_F(Readers, AStopAfterAPageEndsTheReadAsAborted) {
  auto a = stored("gmail", "1//rt-seed", *google);
  google->set_state({{"people", people(2100)}});
  auto read = run(contacts::gmail::fetch_contacts_for_account(app_, a, recorder(1)));
  EXPECT_EQ(read, std::unexpected(std::string("ABORTED")));
  // Three pages were available, so a single request shows that the stop takes effect before the
  // next page is asked for.
  EXPECT_EQ(paths(*google, "/v1/people").size(), 1u);

  // The recorder counts the entries of this list, so the report of the Gmail read must not count
  // towards the two allowed below.
  reports_.clear();
  auto o = stored("outlook", "M.R3-seed", *microsoft);
  json contacts = json::array();
  for (int i = 0; i < 250; ++i) contacts.push_back({{"displayName", "C" + std::to_string(i)}, {"emailAddresses", {{{"address", "c" + std::to_string(i) + "@x.test"}}}}});
  microsoft->set_state({{"graphContacts", contacts}});
  auto graph = run(contacts::outlook::fetch_contacts_for_account(app_, o, recorder(2)));
  EXPECT_EQ(graph, std::unexpected(std::string("ABORTED")));
  // 250 contacts need three pages of 100; the stop after the second report leaves the last one
  // unasked.
  EXPECT_EQ(paths(*microsoft, "/v1.0/me/contacts").size(), 2u);
}

TEST_F(Readers, GraphPagesAreFollowedOnlyOnTheGraphRoot) {
  auto o = stored("outlook", "M.R3-seed", *microsoft);
  json contacts = json::array();
  for (int i = 0; i < 250; ++i) {
    json c{{"givenName", "Given" + std::to_string(i)}, {"surname", "Sur"}};
    // Contact 5 is the only one without an address, so 249 of the 250 are usable.
    if (i != 5) c["emailAddresses"] = {{{"address", "c" + std::to_string(i) + "@x.test"}, {"name", "n"}}};
    contacts.push_back(c);
  }
  microsoft->set_state({{"graphContacts", contacts}});
  auto read = run(contacts::outlook::fetch_contacts_for_account(app_, o, recorder()));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 249u);
  EXPECT_EQ(read->front(), (RawContact{"Given0 Sur", {"c0@x.test"}, {}}));
  // The first page has 100 contacts and one of them is unusable, hence 99, then 199 and 249.
  // Unlike in the People reader, the first number counts usable contacts only, so it equals the
  // last. No total is ever given.
  EXPECT_EQ(reports_, (std::vector<Progress>{{99, std::nullopt, 99}, {199, std::nullopt, 199}, {249, std::nullopt, 249}}));
  auto asked = paths(*microsoft, "/v1.0/me/contacts");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], "/v1.0/me/contacts?$select=displayName%2CgivenName%2Csurname%2CemailAddresses&$top=100");

  // A next-page link to another host is refused before the token goes there.
  microsoft->reset();
  o = stored("outlook", "M.R3-seed", *microsoft);
  const std::string elsewhere = "https://localhost:" + std::to_string(google->port());
  microsoft->set_state({{"graphContacts", contacts}, {"graphNextLinkOrigin", elsewhere}});
  auto refused = run(contacts::outlook::fetch_contacts_for_account(app_, o, recorder()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Graph contacts: refusing a next page link outside the Graph root");
  for (auto& r : google->requests()) EXPECT_NE(r["path"], "/v1.0/me/contacts");

  struct Case {
    json fault;
    std::string error;
  };
  // Graph's 403 means a missing scope whatever the body says, unlike the People reader, which
  // looks into it. The 401 skips one request, so it strikes on the second page.
  for (const auto& c : std::vector<Case>{{{{"status", 403}, {"body", "anything"}}, "INSUFFICIENT_SCOPE"},
                                         {{{"status", 401}, {"skip", 1}}, "AUTH_EXPIRED"},
                                         {{{"status", 404}, {"body", "gone"}}, "Graph contacts 404 Not Found: gone"},
                                         {{{"malformed", true}}, "Parse Graph contacts: "}}) {
    microsoft->reset();
    o = stored("outlook", "M.R3-seed", *microsoft);
    microsoft->set_state({{"graphContacts", contacts}});
    json fault = c.fault;
    fault["path"] = "/v1.0/me/contacts";
    microsoft->fault(fault);
    auto failed = run(contacts::outlook::fetch_contacts_for_account(app_, o, recorder()));
    ASSERT_FALSE(failed) << c.error;
    EXPECT_TRUE(failed.error().starts_with(c.error)) << failed.error();
  }
}

}  // namespace
