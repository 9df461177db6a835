// mime_matrix <outdir>: writes the generated corpus as NNNN.eml files with
// cases.jsonl, and its malformed layer with malformed.jsonl.
//
// One JSON line a message, the same shape in both files (fields are only
// ever added; the types are in cases.d.mts):
//   name, eml        the case and its file
//   layer            "generated" or "malformed"; base: the generated case a
//                    malformed one was made from; faults: the faults applied
//   reference        GMime's reading: subject, from, texts, plain, html,
//                    attached (attached messages' texts), attachments (names)
//   clean            GMime read it without U+FFFD
//   python           Python's email package reading it, with its own clean
//   intended         what the sender wrote, in the reading's shape, with
//                    links: the message's own unsubscribe links
//   readers          the references whose texts, subject and from equal
//                    intended's: where one does, a reader must give intended;
//                    where none does, intended or one of their readings
//   event            the core's "mail:new" record of it
//   dropped          the text the core answers when the file is dropped
#include <gmime/gmime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "account_list/records.h"
#include "mail/message_file.h"
#include "mime_matrix/event.h"
#include "mime_matrix/matrix.h"

namespace {

accounts::Json reading_json(const mime_matrix::Reading& r, bool with_clean, bool with_links) {
  accounts::Json j = {{"subject", r.subject},
                      {"from", r.from},
                      {"texts", r.texts},
                      {"plain", r.plain ? accounts::Json(*r.plain) : accounts::Json(nullptr)},
                      {"html", r.html ? accounts::Json(*r.html) : accounts::Json(nullptr)},
                      {"attached", r.attached},
                      {"attachments", r.attachments}};
  if (with_links) j["links"] = r.links;
  if (with_clean) j["clean"] = r.clean;
  return j;
}

bool write_layer(const std::filesystem::path& dir, const char* file, const char* layer,
                 const std::vector<mime_matrix::Case>& corpus, std::uint32_t& n) {
  std::vector<std::string> paths;
  const std::uint32_t first = n;
  for (const auto& c : corpus) {
    char eml[32];
    std::snprintf(eml, sizeof eml, "%04u.eml", ++n);
    std::ofstream(dir / eml, std::ios::binary) << c.raw;
    paths.push_back((dir / eml).string());
  }
  std::vector<mime_matrix::Reading> python = mime_matrix::python_readings(paths);
  std::ofstream lines(dir / file, std::ios::binary);
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const auto& c = corpus[i];
    const std::uint32_t k = first + static_cast<std::uint32_t>(i) + 1;
    auto dropped = mail::read_message_file(paths[i]);
    mime_matrix::Reference r = mime_matrix::reference(c.raw);
    accounts::Json readers = accounts::Json::array();
    if (mime_matrix::same_texts(r, c.intended)) readers.push_back("gmime");
    if (mime_matrix::same_texts(python[i], c.intended)) readers.push_back("python");
    accounts::Json line = {{"name", c.name},
                           {"eml", std::filesystem::path(paths[i]).filename().string()},
                           {"layer", layer},
                           {"faults", c.faults},
                           {"reference", reading_json(r, false, false)},
                           {"clean", r.clean},
                           {"python", reading_json(python[i], true, false)},
                           {"intended", reading_json(c.intended, false, true)},
                           {"readers", readers},
                           {"event", mime_matrix::core_event(c.raw, k)},
                           {"dropped", dropped ? accounts::Json(*dropped) : accounts::Json(nullptr)}};
    if (!c.base.empty()) line["base"] = c.base;
    lines << accounts::write_compact(line) << "\n";
  }
  if (!lines) {
    std::cerr << "cannot write " << (dir / file) << "\n";
    return false;
  }
  return true;
}

}  // namespace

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
  std::uint32_t n = 0;
  bool ok = false;
  try {
    ok = write_layer(dir, "cases.jsonl", "generated", mime_matrix::generate(), n);
    const std::uint32_t generated = n;
    ok = ok && write_layer(dir, "malformed.jsonl", "malformed", mime_matrix::generate_malformed(), n);
    if (ok) std::cout << generated << " generated and " << n - generated << " malformed messages in " << dir.string() << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    ok = false;
  }
  g_mime_shutdown();
  return ok ? 0 : 1;
}
