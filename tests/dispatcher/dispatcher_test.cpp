/*
 * Drives the command dispatcher through its public calls and checks the events that the emitters
 * send. The dispatcher tests register small bodies as synchronous, task or local commands and read
 * the answer from the callback, which a promise turns into a value to wait for. An answer can come
 * from another thread, so the state, the handle and whatever the callback refers to must live
 * until it has arrived. The emitter tests put a recording sink in place first, emit on a fresh
 * state and compare the payloads as text, so the order of keys counts as well as their values.
 */
#include "app/dispatcher.h"
#include "spine/emitters.h"
#include "spine/events.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

using namespace app;

namespace {

struct Captured {
  std::optional<CommandResult> result;
};

// Dispatches one command and blocks until its answer is there, which also keeps the local state
// and handle alive for a body that runs elsewhere. The promise takes a single value, so a second
// answer would make set_value throw.
CommandResult call(const Dispatcher& d, const std::string& name, const json& args, bool* known = nullptr) {
  spine::AppState state;
  spine::AppHandle h{&state, nullptr, "/nonexistent"};
  std::promise<CommandResult> p;
  auto f = p.get_future();
  bool k = d.dispatch(h, name, args, [&p](const CommandResult& r) { p.set_value(r); });
  if (known) *known = k;
  // An unknown name gets no callback, so waiting on the future would block for good. The error is
  // built here instead.
  if (!k) return std::unexpected(json(command_not_found(name)));
  return f.get();
}

Dispatcher fetch_like() {
  Dispatcher d;
  // The handle and the arguments are taken by value because the coroutine can outlive the dispatch
  // call. days is read before accountIds, so if both are wrong the error names days.
  d.register_task("fetch_inbox_messages", [](spine::AppHandle, json a) -> asio::awaitable<CommandResult> {
    auto days = args::u32(a, "days", "fetch_inbox_messages");
    if (!days) co_return std::unexpected(days.error());
    // Two layers: the outer one fails on a wrong type, and the inner one is empty when the key is
    // absent or null. Hence the double dereference below.
    auto ids = args::opt_text_list(a, "accountIds", "fetch_inbox_messages");
    if (!ids) co_return std::unexpected(ids.error());
    co_return json{{"days", *days}, {"ids", *ids ? json(**ids) : json(nullptr)}};
  });
  d.register_sync("log_debug", [](const spine::AppHandle&, const json& a) -> CommandResult {
    if (auto m = args::text(a, "message", "log_debug"); !m) return std::unexpected(m.error());
    return json(nullptr);
  });
  d.register_sync("update_account_preferences", [](const spine::AppHandle&, const json& a) -> CommandResult {
    auto enabled = args::opt_boolean(a, "enabled", "update_account_preferences");
    if (!enabled) return std::unexpected(enabled.error());
    // Answers the word absent for an empty value, so that a missing flag can be told from an
    // explicit false.
    return json(enabled->has_value() ? json(**enabled) : json("absent"));
  });
  return d;
}

// Null and absence are treated differently: for the required days null is a wrong type and a
// missing key has its own message, while for optional arguments both mean absent. 4294967296 is
// 2^32, one more than a u32 can hold. Unknown keys are ignored, arguments that are null as a whole
// act like an empty object, and a capital letter or a trailing space makes a name unknown.
TEST(Dispatcher, ReadsArgumentsLikeTheTableSays) {
  auto d = fetch_like();
  struct Case {
    std::string name;
    json args;
    CommandResult expected;
  } cases[] = {
      {"fetch_inbox_messages", {{"days", 7}}, json{{"days", 7}, {"ids", nullptr}}},
      {"fetch_inbox_messages", {{"days", 7}, {"accountIds", nullptr}}, json{{"days", 7}, {"ids", nullptr}}},
      {"fetch_inbox_messages", {{"days", 7}, {"accountIds", {"a", "b"}}, {"extra", true}},
       json{{"days", 7}, {"ids", {"a", "b"}}}},
      {"fetch_inbox_messages", {{"days", "7"}},
       std::unexpected(json("invalid args `days` for command `fetch_inbox_messages`: invalid type: string \"7\", expected u32"))},
      {"fetch_inbox_messages", {{"days", nullptr}},
       std::unexpected(json("invalid args `days` for command `fetch_inbox_messages`: invalid type: null, expected u32"))},
      {"fetch_inbox_messages", {{"days", -1}},
       std::unexpected(json("invalid args `days` for command `fetch_inbox_messages`: invalid value: integer `-1`, expected u32"))},
      {"fetch_inbox_messages", {{"days", 4294967296}},
       std::unexpected(json("invalid args `days` for command `fetch_inbox_messages`: invalid value: integer `4294967296`, expected u32"))},
      {"fetch_inbox_messages", {{"days", 7}, {"accountIds", {"a", 1}}},
       std::unexpected(json("invalid args `accountIds` for command `fetch_inbox_messages`: invalid type: integer `1`, expected a string"))},
      {"fetch_inbox_messages", json::object(), std::unexpected(json("command fetch_inbox_messages missing required key days"))},
      {"fetch_inbox_messages", nullptr, std::unexpected(json("command fetch_inbox_messages missing required key days"))},
      {"log_debug", json::object(), std::unexpected(json("command log_debug missing required key message"))},
      {"log_debug", {{"message", 3}},
       std::unexpected(json("invalid args `message` for command `log_debug`: invalid type: integer `3`, expected a string"))},
      {"log_debug", {{"message", "[tandrel:classifier] hi"}}, json(nullptr)},
      {"update_account_preferences", {{"enabled", nullptr}}, json("absent")},
      {"update_account_preferences", json::object(), json("absent")},
      {"update_account_preferences", {{"enabled", false}}, json(false)},
      {"Log_debug", {{"message", "x"}}, std::unexpected(json("command Log_debug not found"))},
      {"log_debug ", {{"message", "x"}}, std::unexpected(json("command log_debug  not found"))},
  };
  for (const auto& c : cases) {
    auto r = call(d, c.name, c.args);
    // Checked separately because the next line compares only the JSON, which could be equal for a
    // success and an error.
    EXPECT_EQ(r.has_value(), c.expected.has_value()) << c.name << " " << c.args.dump();
    EXPECT_EQ(r ? *r : r.error(), c.expected ? *c.expected : c.expected.error()) << c.name << " " << c.args.dump();
  }
}

TEST(Dispatcher, AnswersExactlyOnceEvenWhenABodyThrows) {
  Dispatcher d;
  d.register_sync("boom", [](const spine::AppHandle&, const json&) -> CommandResult { throw std::runtime_error("bad"); });
  // The co_return after the throw is not reached, but it makes the lambda a coroutine. Without it
  // the exception would leave the plain call and not the awaited task.
  d.register_task("boom_task", [](spine::AppHandle, json) -> asio::awaitable<CommandResult> {
    throw std::runtime_error("worse");
    co_return json(nullptr);
  });
  // Throws something not derived from std::exception, so there is no text to quote and the answer
  // ends after panicked.
  d.register_sync("boom_value", [](const spine::AppHandle&, const json&) -> CommandResult { throw 42; });
  testing::internal::CaptureStderr();
  EXPECT_EQ(call(d, "boom", {}).error(), json("boom panicked: bad"));
  EXPECT_EQ(call(d, "boom_task", {}).error(), json("boom_task panicked: worse"));
  // Counted directly instead of through call, so that a second answer would show as 2. A plain int
  // is enough because a synchronous command answers before dispatch returns.
  int answers = 0;
  spine::AppState state;
  spine::AppHandle h{&state, nullptr, "/nonexistent"};
  EXPECT_TRUE(d.dispatch(h, "boom_value", {}, [&](const CommandResult& r) {
    ++answers;
    EXPECT_EQ(r.error(), json("boom_value panicked"));
  }));
  EXPECT_EQ(answers, 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[tandrel:panic] boom: bad"), std::string::npos);
}

// A local body that waits on the disk must not hold up the caller (the GUI
// thread); one lane answers in call order, another lane is not held behind it.
TEST(Dispatcher, LocalCommandsRunOffTheCallingThreadInTheirLanesOrder) {
  Dispatcher d;
  std::promise<void> release;
  // Shared because a std::future cannot be copied, and a body that captured one could not be
  // copied either.
  auto released = release.get_future().share();
  std::mutex lock;
  std::vector<std::string> order;
  auto caller = std::this_thread::get_id();
  d.register_local("slow", "store", [&, released](const spine::AppHandle&, const json&) -> CommandResult {
    released.wait();
    std::lock_guard held(lock);
    order.push_back("slow");
    // True only if the body ran on a thread other than the one that dispatched it.
    return json(std::this_thread::get_id() != caller);
  });
  d.register_local("next", "store", [&](const spine::AppHandle&, const json& a) -> CommandResult {
    std::lock_guard held(lock);
    order.push_back("next");
    return a;
  });
  d.register_local("other", "elsewhere", [](const spine::AppHandle&, const json&) -> CommandResult { return json(1); });
  d.register_local("boom", "store", [](const spine::AppHandle&, const json&) -> CommandResult { throw std::runtime_error("bad"); });

  spine::AppState state;
  spine::AppHandle h{&state, nullptr, "/nonexistent"};
  std::promise<CommandResult> slow, next, other;
  auto slow_f = slow.get_future(), next_f = next.get_future(), other_f = other.get_future();
  // Returns although the body is waiting for release, which is set only further down. If it ran on
  // the calling thread, the test would hang here.
  ASSERT_TRUE(d.dispatch(h, "slow", {}, [&](const CommandResult& r) { slow.set_value(r); }));
  ASSERT_TRUE(d.dispatch(h, "next", {{"k", 1}}, [&](const CommandResult& r) { next.set_value(r); }));
  ASSERT_TRUE(d.dispatch(h, "other", {}, [&](const CommandResult& r) { other.set_value(r); }));
  // The other lane answers while slow is still blocked, so lanes do not wait for one another.
  ASSERT_EQ(other_f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(*other_f.get(), json(1));
  // next shares its lane with slow and must not have started, so here the timeout is the expected
  // outcome.
  EXPECT_EQ(next_f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(*slow_f.get(), json(true));
  EXPECT_EQ(*next_f.get(), json({{"k", 1}}));
  // Read without the lock: both answers have been received by now, and both bodies append before
  // they answer.
  EXPECT_EQ(order, (std::vector<std::string>{"slow", "next"}));
  testing::internal::CaptureStderr();
  // A local body that throws is answered like the other kinds.
  EXPECT_EQ(call(d, "boom", {}).error(), json("boom panicked: bad"));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d.has("other"));
}

// Pins the table: 79 names, the same number once put in a set, so none is repeated. Adding or
// removing a command means changing these counts, and the 24 as well if it is a task.
TEST(Dispatcher, TableHoldsSeventyNineCommandsWithTwentyFourTasks) {
  const auto& names = command_table();
  EXPECT_EQ(names.size(), 79u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 79u);
  int tasks = 0;
  for (const auto& n : names) tasks += command_kind(n) == CommandKind::Task;
  EXPECT_EQ(tasks, 24);
  EXPECT_EQ(names.front(), "show_settings");
  EXPECT_EQ(names.back(), "page_store");
  // The lookup gives an empty value for an unknown name, and case counts here too.
  EXPECT_FALSE(command_kind("Show_settings"));
}

// Registers a sink for its own lifetime. The sink holds a pointer to this object, so a log must
// not be copied or moved while it is registered.
struct EventLog {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  int id;
  EventLog() {
    id = spine::add_event_sink([this](const std::string& n, const nlohmann::ordered_json& p) { events.emplace_back(n, p); });
  }
  ~EventLog() { spine::remove_event_sink(id); }
};

TEST(Emitters, PayloadsHaveSortedKeysAndNulls) {
  EventLog log;
  spine::AppState state;
  spine::AppHandle h{&state, nullptr, ""};
  spine::emit_mail_poll(h, "a1", "icloud", "idle", 3, std::nullopt);
  spine::emit_mail_sweep(h, "a1", "icloud", "mark_unread_read", 2, std::string("SELECT failed: x"));
  testing::internal::CaptureStderr();
  // The two empty optionals come out as null in the payload and as a dash in the line on stderr,
  // which is captured to check that as well.
  spine::emit_mail_action(h, "a1", "icloud", "archive", "start", std::nullopt, std::nullopt, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tandrel:mail-action-emit] stage=start provider=icloud action=archive target=- error=- mark_as_read=true\n");
  spine::emit_account_metric(h, "a1", "mark_read");
  ASSERT_EQ(log.events.size(), 4u);
  EXPECT_EQ(log.events[0].second.dump(),
            R"({"accountId":"a1","error":null,"mode":"idle","newCount":3,"provider":"icloud"})");
  EXPECT_EQ(log.events[1].second.dump(),
            R"({"accountId":"a1","count":2,"error":"SELECT failed: x","kind":"mark_unread_read","provider":"icloud"})");
  EXPECT_EQ(log.events[2].first, "mail:action");
  EXPECT_EQ(log.events[2].second.dump(),
            R"({"accountId":"a1","action":"archive","error":null,"markAsRead":true,"provider":"icloud","stage":"start","target":null})");
  EXPECT_EQ(log.events[3].second.dump(), R"({"accountId":"a1","kind":"mark_read"})");
}

TEST(Emitters, AppResumedIsSuppressedWithin5000ms) {
  EventLog log;
  spine::AppState state;
  spine::AppHandle h{&state, nullptr, ""};
  const std::uint64_t t = 1'700'000'000'000;
  // Measured from the last event sent, not from the last call: t + 4999 is suppressed without
  // moving the window, so t + 5000 is let through. The step back to t + 1000 is suppressed too and
  // leaves the window at t + 5000, so t + 9999 is 4999 later and silent, and t + 10000 emits.
  struct Step {
    std::uint64_t at;
    bool emits;
  } steps[] = {{t, true}, {t + 4999, false}, {t + 5000, true}, {t + 1000, false} /* clock set back */,
               {t + 9999, false}, {t + 10000, true}};
  for (const auto& s : steps)
    EXPECT_EQ(spine::maybe_emit_app_resumed_with_skew(h, "wallclock_skew", 300001, s.at), s.emits) << s.at - t;
  ASSERT_EQ(log.events.size(), 3u);
  EXPECT_EQ(log.events[0].second.dump(), R"({"skewMs":300001,"source":"wallclock_skew"})");
  spine::maybe_emit_app_resumed_with_skew(h, "run_event_resumed", std::nullopt, t + 20000);
  EXPECT_EQ(log.events.back().second.dump(), R"({"skewMs":null,"source":"run_event_resumed"})");
}

TEST(Emitters, ConcurrentResumeCallersEmitOnce) {
  for (int round = 0; round < 50; ++round) {
    EventLog log;
    // A fresh state for each round, since the time is the same throughout and an earlier round's
    // event would suppress the later ones.
    spine::AppState state;
    spine::AppHandle h{&state, nullptr, ""};
    std::vector<std::thread> threads;
    // Four callers pass the same time, so checking the last event and recording the new one must
    // be a single step; otherwise two could both find the window open.
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] { spine::maybe_emit_app_resumed_with_skew(h, "stale_resume", std::nullopt, 1'700'000'000'000); });
    for (auto& th : threads) th.join();
    ASSERT_EQ(log.events.size(), 1u);
  }
}

}  // namespace
