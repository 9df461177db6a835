// The tray's menu model and tooltip over fixed inputs, and its item
// handlers against a real account list (secrets in a private Secret Service).
#include "account_list/keyring_env.h"

#include "account_list/account_store.h"
#include "spine/events.h"
#include "spine/log.h"
#include "app/tray.h"

#include <gtest/gtest.h>

namespace {

using accounts::Account;
using tray::MenuItem;
using Kind = tray::MenuItem::Kind;

// Registration runs while this file's globals are initialised, which is before the tests run.
// GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new accounts_test::KeyringEnvironment);

// Provider and status are fixed, so rows differ in id, address, mode and enabled flag. A mode of
// std::nullopt is an account with no mode set, which the tables below expect to be treated as
// live.
Account account(std::string id, std::string email, std::optional<std::string> mode, bool enabled = true) {
  Account a;
  a.id = std::move(id);
  a.email = std::move(email);
  a.provider = "icloud";
  a.status = "connected";
  a.mode = std::move(mode);
  a.enabled = enabled;
  return a;
}

// One line per item: "id|label" for text, "[x] id|label" for check items,
// "-" for separators, "> label" then the children indented for submenus.
void flatten(const std::vector<MenuItem>& items, const std::string& indent, std::vector<std::string>& out) {
  // Works depth first, so a submenu's children follow its label directly: a "Recent Briefings"
  // submenu with one child gives "> Recent Briefings" and then "  briefing:old|Old". A submenu's
  // id and an item's accelerator are not written out, so comparisons of these lines do not cover
  // them.
  for (const auto& it : items) {
    switch (it.kind) {
      case Kind::Separator: out.push_back(indent + "-"); break;
      case Kind::Text: out.push_back(indent + it.id + "|" + it.label); break;
      case Kind::Check: out.push_back(indent + (it.checked ? "[x] " : "[ ] ") + it.id + "|" + it.label); break;
      case Kind::Submenu:
        out.push_back(indent + "> " + it.label);
        flatten(it.children, indent + "  ", out);
        break;
    }
  }
}
std::vector<std::string> lines(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  flatten(items, "", out);
  return out;
}

// The closing items as expected while start at login is off. The last table row has it on and
// therefore writes these items out itself.
const std::vector<std::string> kTail = {"show|Open Tandrel", "feedback|Send Feedback",
                                         "[ ] toggle_autostart|Start at Login", "-", "quit|Quit"};

// The first list is taken by value, so it can be extended and returned while the shared tail stays
// as it is.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TrayMenuModel, Table) {
  struct Case {
    const char* name;
    app::TrayMenuInput input;
    std::vector<std::string> expected;
  };
  // The first list goes straight into the menu, the second under "Recent Briefings". The default
  // rows used elsewhere give a single "Briefings" item whose id has nothing after the colon, and
  // no submenu.
  app::BriefingTrayRows rows{{{"briefing:morning", "Morning \u00b7 ready"}, {"briefing:evening", "Evening"}},
                             {{"briefing:old", "Old"}}};
  // In the second row, a is learning and gets a go-live item, while b (live) and c (no mode) land
  // under "Live Accounts". The disabled accounts d and e appear in neither submenu. A submenu
  // without accounts is left out altogether, as the third row shows for learning.
  const Case cases[] = {
      {"no accounts", {{}, std::nullopt, app::default_briefing_rows(), false},
       join({"briefing:|Briefings\u2026", "-"}, kTail)},
      {"learning, live, absent mode and disabled accounts",
       {{account("a", "a@example.com", "learning"), account("b", "b@example.com", "live"),
         account("c", "c@example.com", std::nullopt), account("d", "d@example.com", "learning", false),
         account("e", "e@example.com", "live", false)},
        std::nullopt,
        app::default_briefing_rows(),
        false},
       join({"briefing:|Briefings\u2026", "-", "> In Learning Mode", "  golive:all|Go live with all accounts", "  -",
             "  golive:a|Go live with a@example.com", "> Live Accounts",
             "  learning:b|Switch b@example.com to Learning", "  learning:c|Switch c@example.com to Learning", "-"},
            kTail)},
      {"only live accounts", {{account("b", "b@example.com", "live")}, std::nullopt, app::default_briefing_rows(), false},
       join({"briefing:|Briefings\u2026", "-", "> Live Accounts", "  learning:b|Switch b@example.com to Learning", "-"},
            kTail)},
      {"update available, briefing rows with recent ones, start at login on",
       {{}, "2.4.1", rows, true},
       {"upgrade_app|Upgrade to 2.4.1\u2026", "-", "briefing:morning|Morning \u00b7 ready", "briefing:evening|Evening",
        "> Recent Briefings", "  briefing:old|Old", "-", "show|Open Tandrel", "feedback|Send Feedback",
        "[x] toggle_autostart|Start at Login", "-", "quit|Quit"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(app::tray_menu_model(c.input)), c.expected) << c.name;
}

TEST(TrayMenuModel, OpenItemShowsTheShortcut) {
  auto menu = app::tray_menu_model({{}, std::nullopt, app::default_briefing_rows(), false});
  auto show = std::find_if(menu.begin(), menu.end(), [](const MenuItem& m) { return m.id == "show"; });
  // Stops the test if the item is missing, since dereferencing end() below would be undefined.
  ASSERT_NE(show, menu.end());
  EXPECT_EQ(show->accelerator, "Ctrl+Cmd+P");
}

TEST(TrayTooltip, Table) {
  struct Case {
    const char* name;
    bool update;
    std::vector<Account> accounts;
    const char* expected;
    // The default lets rows that have no model problem leave this field out.
    std::optional<std::string> model_problem = std::nullopt;
  };
  const std::string down = "Not classifying: model unreachable";
  // The rows fix an order of precedence. A model problem replaces the update notice, and the
  // update notice replaces the learning mark, yet the learning mark stays when a model problem is
  // added. In the last row the update is hidden by the problem, and the learning account is
  // disabled, so the text is "Tandrel" plus the problem.
  const Case cases[] = {
      {"nothing", false, {}, "Tandrel"},
      {"learning account", false, {account("a", "a@x.org", "learning")}, "Tandrel (Learning mode)"},
      {"absent mode counts as live", false, {account("a", "a@x.org", std::nullopt)}, "Tandrel"},
      {"disabled learning account", false, {account("a", "a@x.org", "learning", false)}, "Tandrel"},
      {"update wins over learning", true, {account("a", "a@x.org", "learning")}, "Tandrel \u2014 update available"},
      {"model down while learning", false, {account("a", "a@x.org", "learning")},
       "Tandrel (Learning mode) \u2014 Not classifying: model unreachable", down},
      {"model down while live", false, {account("a", "a@x.org", "live")}, "Tandrel \u2014 Not classifying: model unreachable", down},
      {"model down wins over an update", true, {account("a", "a@x.org", "learning", false)},
       "Tandrel \u2014 Not classifying: model unreachable", down},
  };
  for (const auto& c : cases) EXPECT_EQ(app::tray_tooltip(c.update, c.accounts, c.model_problem), c.expected) << c.name;
}

// Records the services the handler calls and the events it sends.
class TrayHandlers : public accounts_test::SecretFixture {
 protected:
  // Stands in for the real autostart switch. The state can itself hold an error, which lets a test
  // present a setting that cannot be read.
  struct FakeLaunch final : autostart::LaunchAtLogin {
    std::expected<bool, std::string> state = false;
    bool fail_switch = false;
    std::expected<bool, std::string> is_enabled() override { return state; }
    std::expected<void, std::string> enable() override { return set(true); }
    std::expected<void, std::string> disable() override { return set(false); }
    std::expected<void, std::string> set(bool on) {
      // A refused switch returns before the state is written, so the setting stays what it was.
      if (fail_switch) return std::unexpected("cannot write the autostart entry");
      state = on;
      return {};
    }
  };

  void SetUp() override {
    // The base fixture is set up first because the data directory used below is inherited from it.
    SecretFixture::SetUp();
    accounts::reset_account_store_for_tests();
    handle_.state = &state_;
    handle_.data_dir = data_dir_ + "/data";
    services_.show_window = [this] { calls_.push_back("show"); };
    services_.quit = [this] { calls_.push_back("quit"); };
    services_.request_update_install = [this] { calls_.push_back("install"); };
    services_.refresh_tray = [this] { calls_.push_back("refresh"); };
    // Passed by pointer, so a test can change launch_ after set-up and the handler sees the new
    // state.
    services_.launch_at_login = &launch_;
    sink_ = spine::add_event_sink([this](const std::string& name, const nlohmann::ordered_json& payload) {
      events_.emplace_back(name, payload);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be gone before the fixture is destroyed. Secret
    // jobs are then waited for, so that they are not still running when the base fixture is torn
    // down.
    spine::remove_event_sink(sink_);
    accounts::wait_for_secret_jobs();
    SecretFixture::TearDown();
  }

  // A failed ASSERT here records the failure but returns from this helper alone; the calling test
  // goes on.
  void save(const std::vector<Account>& list) { ASSERT_TRUE(accounts::save_accounts(handle_, list)); }
  // Dereferences the result unchecked, so it may be called only where the account list can be
  // loaded.
  std::vector<Account> loaded() { return *accounts::load_accounts(handle_); }
  void click(std::string_view id) { app::handle_tray_menu_item(handle_, services_, id); }

  spine::AppState state_;
  spine::AppHandle handle_;
  app::TrayServices services_;
  FakeLaunch launch_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  int sink_ = 0;
};

TEST_F(TrayHandlers, GoLiveAllSwitchesEnabledAccountsAndAnnouncesEveryAccount) {
  auto secret = account("a", "a@example.com", "learning");
  // The password is set so that the check on the events means something: the payload must either
  // lack the key or carry it empty.
  secret.password = "app-password-1";
  save({secret, account("b", "b@example.com", "live"), account("c", "c@example.com", "learning", false)});
  // Drops whatever was recorded during the save, so the final comparison covers the click alone.
  calls_.clear();

  click("golive:all");

  auto list = loaded();
  EXPECT_EQ(list[0].mode, "live");
  EXPECT_EQ(list[1].mode, "live");
  EXPECT_EQ(list[2].mode, "learning") << "disabled accounts are left alone";
  // Just one account changes mode, but the expected count is three: the live and the disabled
  // account are announced too, in list order.
  ASSERT_EQ(events_.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events_[i].first, "account:updated");
    EXPECT_EQ(events_[i].second["id"], list[i].id);
    EXPECT_TRUE(!events_[i].second.contains("password") || events_[i].second["password"] == "");
  }
  EXPECT_EQ(calls_, std::vector<std::string>{"refresh"});
}

TEST_F(TrayHandlers, NoChangeSavesAndSendsNothing) {
  save({account("a", "a@example.com", "live"), account("b", "b@example.com", std::nullopt)});
  // The file's modification time serves as the witness that it was not rewritten.
  auto before = std::filesystem::last_write_time(handle_.data_dir + "/accounts.json");
  calls_.clear();

  // The first id names no stored account and the second one that is already live, so neither click
  // changes a mode.
  click("learning:nobody");
  click("golive:a");

  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(std::filesystem::last_write_time(handle_.data_dir + "/accounts.json"), before);
}

TEST_F(TrayHandlers, OneAccountSwitchesEvenWhenDisabled) {
  // Unlike "golive:all", an item that names one account takes effect even if that account is
  // disabled. Both accounts are announced although one changed.
  save({account("a", "a@example.com", "live", false), account("b", "b@example.com", "live")});
  click("learning:a");
  auto list = loaded();
  EXPECT_EQ(list[0].mode, "learning");
  EXPECT_EQ(list[1].mode, "live");
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(TrayHandlers, ExactItems) {
  struct Case {
    const char* id;
    std::vector<std::string> calls;
    const char* event;  // nullptr: none
    nlohmann::ordered_json payload;
  };
  // Ids must match exactly: "golive" without its colon and "Show" with a capital do nothing. After
  // "briefing:" the rest is the schedule id, so "briefing:morning" sends "morning" while an empty
  // rest sends null. Feedback's payload is a bare JSON null, not an object.
  const Case cases[] = {
      {"show", {"show"}, nullptr, {}},
      {"quit", {"quit"}, nullptr, {}},
      {"upgrade_app", {"install"}, nullptr, {}},
      {"feedback", {"show"}, "feedback:open", nullptr},
      {"briefing:", {"show"}, "briefings:navigate", {{"scheduleId", nullptr}}},
      {"briefing:morning", {"show"}, "briefings:navigate", {{"scheduleId", "morning"}}},
      {"golive", {}, nullptr, {}},
      {"unknown", {}, nullptr, {}},
      {"", {}, nullptr, {}},
      {"Show", {}, nullptr, {}},
  };
  for (const auto& c : cases) {
    calls_.clear();
    events_.clear();
    // Cleared for each row, otherwise the flag left set by "feedback" would fail the rows after
    // it.
    state_.pending_feedback_request = false;
    click(c.id);
    EXPECT_EQ(calls_, c.calls) << c.id;
    if (c.event) {
      ASSERT_EQ(events_.size(), 1u) << c.id;
      EXPECT_EQ(events_[0].first, c.event);
      EXPECT_EQ(events_[0].second, c.payload) << c.id;
    } else {
      EXPECT_TRUE(events_.empty()) << c.id;
    }
    EXPECT_EQ(state_.pending_feedback_request.load(), std::string_view(c.id) == "feedback") << c.id;
  }
}

TEST_F(TrayHandlers, ToggleAutostart) {
  struct Case {
    const char* name;
    std::expected<bool, std::string> before;
    bool fail_switch;
    bool after;
  };
  // A setting that cannot be read is handled like one that is off: the click enables it, and the
  // error in the fake's state is replaced by true.
  const Case cases[] = {
      {"on turns off", true, false, false},
      {"off turns on", false, false, true},
      {"unreadable turns on", std::unexpected("no config home"), false, true},
  };
  for (const auto& c : cases) {
    calls_.clear();
    launch_.state = c.before;
    launch_.fail_switch = c.fail_switch;
    click("toggle_autostart");
    // The state may still hold an error if the switch did not happen, so it is checked before
    // being dereferenced.
    ASSERT_TRUE(launch_.state) << c.name;
    EXPECT_EQ(*launch_.state, c.after) << c.name;
    EXPECT_EQ(calls_, std::vector<std::string>{"refresh"}) << c.name;
  }
}

TEST_F(TrayHandlers, ToggleFailureIsLoggedAndStillRefreshes) {
  spine::init_log_file(handle_.data_dir);
  // The state starts as false, so the click calls enable(), which now fails; that error text must
  // reach the log.
  launch_.fail_switch = true;
  click("toggle_autostart");
  EXPECT_EQ(calls_, std::vector<std::string>{"refresh"});
  auto path = spine::log_file_path();  // the first directory given stays for the process
  ASSERT_TRUE(path);
  std::ifstream in(*path);
  // Reads the whole file, and the check below searches for its entry instead of comparing
  // everything, since the log may hold other lines.
  std::string log{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(log.find("[tandrel:autostart] stage=toggle status=error err=cannot write the autostart entry"),
            std::string::npos)
      << log;
}

TEST_F(TrayHandlers, BuildMenuReadsAccountsUpdateAndStartAtLogin) {
  save({account("a", "a@example.com", "learning")});
  // Three sources feed the menu: the saved accounts, the update held in the shared state, and the
  // autostart switch from the services. Each is given a value that leaves a visible line.
  state_.available_update.with([](auto& u) { u = spine::AvailableUpdate{"9.0.0", "", "", true}; });
  launch_.state = true;
  auto menu = app::build_tray_menu(handle_, services_);
  ASSERT_TRUE(menu);
  auto l = lines(*menu);
  EXPECT_EQ(l.front(), "upgrade_app|Upgrade to 9.0.0\u2026");
  EXPECT_NE(std::find(l.begin(), l.end(), "  golive:a|Go live with a@example.com"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "[x] toggle_autostart|Start at Login"), l.end());
}

}  // namespace
