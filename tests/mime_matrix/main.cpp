// mime_matrix <outdir>: writes the generated corpus as NNNN.eml files and
// cases.jsonl, one line a message: its name, file, GMime's reading, the
// core's "mail:new" record of it and the text the core answers when the file
// is dropped on the window.
#include <gmime/gmime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "account_list/records.h"
#include "mail/message_file.h"
#include "mime_matrix/event.h"
#include "mime_matrix/matrix.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mime_matrix <outdir>\n";
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "cannot create " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  g_mime_init();
  std::ofstream cases(dir / "cases.jsonl", std::ios::binary);
  std::uint32_t n = 0;
  for (const auto& c : mime_matrix::generate()) {
    char file[32];
    std::snprintf(file, sizeof file, "%04u.eml", ++n);
    std::ofstream(dir / file, std::ios::binary) << c.raw;
    auto dropped = mail::read_message_file((dir / file).string());
    mime_matrix::Reference r = mime_matrix::reference(c.raw);
    accounts::Json ref = {{"subject", r.subject}, {"from", r.from}, {"texts", r.texts},
                          {"plain", r.plain ? accounts::Json(*r.plain) : accounts::Json(nullptr)},
                          {"html", r.html ? accounts::Json(*r.html) : accounts::Json(nullptr)}};
    accounts::Json line = {{"name", c.name}, {"eml", file}, {"reference", ref}, {"clean", r.clean},
                           {"event", mime_matrix::core_event(c.raw, n)},
                           {"dropped", dropped ? accounts::Json(*dropped) : accounts::Json(nullptr)}};
    cases << accounts::write_compact(line) << "\n";
  }
  g_mime_shutdown();
  if (!cases) {
    std::cerr << "cannot write " << (dir / "cases.jsonl") << "\n";
    return 1;
  }
  std::cout << n << " messages in " << dir.string() << "\n";
  return 0;
}
