// System-wide keyboard shortcuts given as text ("Ctrl+Cmd+P"), grabbed on
// the X11 root window. libX11 is loaded at run time: without it (or without
// an X display) registration fails with a message and the program goes on.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace shortcut {

enum Modifier : std::uint8_t { kShift = 1, kCtrl = 2, kAlt = 4, kSuper = 8 };

struct Shortcut {
  std::uint8_t modifiers = 0;
  std::string key;  // upper-case letter or digit, or a key name such as "F5", "Space"
  bool operator==(const Shortcut&) const = default;
};

// "Cmd" and "Super" name the Super key on Linux; "CmdOrCtrl" names Ctrl.
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);

enum class KeyState { Pressed, Released };
using Handler = std::function<void(const Shortcut&, KeyState)>;

// One grab on the default X display, watched from the GLib main loop; the
// handler runs on the GUI thread. Unregistered when destroyed.
class GlobalShortcut {
 public:
  static std::expected<std::unique_ptr<GlobalShortcut>, std::string> register_shortcut(const Shortcut& s,
                                                                                       Handler handler);
  virtual ~GlobalShortcut() = default;
};

}  // namespace shortcut
