// Invariants the fuzz targets hold the analysis to; a broken one aborts the run.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "imap/analysis/text.h"

#define FUZZ_CHECK(cond)                                                  \
  do {                                                                    \
    if (!(cond)) {                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                       \
    }                                                                     \
  } while (0)

inline bool valid_text(std::string_view s) { return imap::text::is_valid_utf8(s); }
