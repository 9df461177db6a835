/*
 * Holds the image bytes in static storage, so the returned view never dangles.
 */
#include "send/logo.h"

namespace send {

namespace {
constexpr unsigned char logo_bytes[] = {
#include "send/logo_png.inc"
};
}  // namespace

std::string_view logo_png() { return {reinterpret_cast<const char*>(logo_bytes), sizeof logo_bytes}; }

}  // namespace send
