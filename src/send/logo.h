// The inline logo of every reply: a 320 by 86 RGBA PNG compiled in.
#pragma once
#include <string_view>

namespace send {

std::string_view logo_png();

}  // namespace send
