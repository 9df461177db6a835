// Times the merge of three accounts' address books into the store (the
// lookup is a scan of the list), a re-sync of one account into the full
// store, and a load and a save of contacts.json, at several book sizes.
#include "contacts/store.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One account's book: `n` people, a third of them shared with the next
// account, with two addresses each and mixed case as services send them.
std::vector<contacts::RawContact> book(int account, int n) {
  std::vector<contacts::RawContact> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    int person = i < n / 3 ? i : account * n + i;
    std::string base = "Person" + std::to_string(person);
    out.push_back({base + " Name", {" " + base + "@Example.test", base + ".alt@example.test"}, std::nullopt});
  }
  return out;
}

}  // namespace

int main() {
  char templ[] = "/tmp/tandrel-bench-contacts-XXXXXX";
  const std::string dir = ::mkdtemp(templ);
  spine::AppHandle h{nullptr, nullptr, dir};
  std::printf("%-8s %12s %12s %10s %10s %10s\n", "book", "contacts", "merge3 ms", "resync ms", "save ms", "load ms");
  for (int n : {500, 2000, 5000}) {
    contacts::ContactsState s;
    const contacts::ContactSource sources[] = {{contacts::ContactSource::Kind::Gmail, "a@gmail.test"},
                                               {contacts::ContactSource::Kind::Outlook, "b@outlook.test"},
                                               {contacts::ContactSource::Kind::Icloud, "c@icloud.test"}};
    auto start = Clock::now();
    for (int a = 0; a < 3; ++a) contacts::merge_source_contacts(s.contacts, sources[a], book(a, n));
    double merge = ms_since(start);
    start = Clock::now();
    contacts::merge_source_contacts(s.contacts, sources[1], book(1, n));
    double resync = ms_since(start);
    start = Clock::now();
    (void)contacts::save_state(h, s);
    double save = ms_since(start);
    start = Clock::now();
    auto loaded = contacts::load_state(h);
    double load = ms_since(start);
    std::printf("%-8d %12zu %12.1f %10.1f %10.1f %10.1f\n", n, loaded.contacts.size(), merge, resync, save, load);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
