// The X11 side of GlobalShortcut: libX11 is opened with dlopen so that a
// system without it still starts. The grab covers the Caps Lock and Num
// Lock states, which X reports as modifiers of their own.
#include "platform/shortcut/shortcut.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <glib-unix.h>
#include <glib.h>

#include <array>

namespace shortcut {

namespace {

// The libX11 entry points used here. Each pointer type must match the Xlib prototype by hand,
// because the cast from dlsym checks nothing.
struct X11 {
  void* lib = nullptr;
  Display* (*open_display)(const char*) = nullptr;
  int (*close_display)(Display*) = nullptr;
  KeySym (*string_to_keysym)(const char*) = nullptr;
  KeyCode (*keysym_to_keycode)(Display*, KeySym) = nullptr;
  int (*grab_key)(Display*, int, unsigned, Window, Bool, int, int) = nullptr;
  int (*ungrab_key)(Display*, int, unsigned, Window) = nullptr;
  int (*pending)(Display*) = nullptr;
  int (*next_event)(Display*, XEvent*) = nullptr;
  int (*sync)(Display*, Bool) = nullptr;
  XErrorHandler (*set_error_handler)(XErrorHandler) = nullptr;
  Window (*default_root)(Display*) = nullptr;
  int (*connection_number)(Display*) = nullptr;

  static const X11* load() {
    // Filled once, on the first call, and kept for the life of the process. A failed dlopen is
    // remembered too: the pointers stay null and later calls return nullptr without trying again.
    static X11 x = [] {
      X11 x;
      x.lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
      if (!x.lib) return x;
      auto sym = [&](auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(x.lib, name)); };
      sym(x.open_display, "XOpenDisplay");
      sym(x.close_display, "XCloseDisplay");
      sym(x.string_to_keysym, "XStringToKeysym");
      sym(x.keysym_to_keycode, "XKeysymToKeycode");
      sym(x.grab_key, "XGrabKey");
      sym(x.ungrab_key, "XUngrabKey");
      sym(x.pending, "XPending");
      sym(x.next_event, "XNextEvent");
      sym(x.sync, "XSync");
      sym(x.set_error_handler, "XSetErrorHandler");
      sym(x.default_root, "XDefaultRootWindow");
      sym(x.connection_number, "XConnectionNumber");
      return x;
    }();
    // dlsym leaves null for a symbol it cannot find, so a partly usable library counts as none and
    // callers need no checks of their own.
    bool complete = x.open_display && x.close_display && x.string_to_keysym && x.keysym_to_keycode && x.grab_key &&
                    x.ungrab_key && x.pending && x.next_event && x.sync && x.set_error_handler && x.default_root &&
                    x.connection_number;
    return complete ? &x : nullptr;
  }
};

// XGrabKey reports a key that another client holds only through the error
// handler, so registration syncs and checks this flag.
bool g_grab_failed = false;
// Replaces Xlib's default handler, which would end the program on a protocol error. Errors other
// than BadAccess are dropped, and Xlib ignores the return value.
int on_x_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) g_grab_failed = true;
  return 0;
}

// Ctrl with Super, 2 | 8 = 10, becomes ControlMask | Mod4Mask = 4 | 64 = 68.
unsigned x_modifiers(std::uint8_t m) {
  unsigned out = 0;
  if (m & kShift) out |= ShiftMask;
  if (m & kCtrl) out |= ControlMask;
  if (m & kAlt) out |= Mod1Mask;
  if (m & kSuper) out |= Mod4Mask;
  return out;
}

// XStringToKeysym is case-sensitive and has its own names, so "P" becomes "p" and "PageUp" becomes
// "Prior". Names such as "F5", "Tab" or "Escape" are already spelled the X way.
std::string keysym_name(const std::string& key) {
  if (key.size() == 1) return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
  if (key == "Enter") return "Return";
  if (key == "Backspace") return "BackSpace";
  if (key == "PageUp") return "Prior";
  if (key == "PageDown") return "Next";
  if (key == "Space") return "space";
  return key;
}

// A grab matches the modifier state exactly, so each shortcut needs four: for modifiers 68 these
// are 68, 70, 84 and 86.
constexpr std::array<unsigned, 4> kLockCombos{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Owns a display connection on which the keys are already grabbed, and gives up both when
// destroyed.
class X11Shortcut final : public GlobalShortcut {
 public:
  X11Shortcut(const X11* x, Display* d, Shortcut s, KeyCode code, unsigned mods, Handler h)
      : x_(x), display_(d), shortcut_(std::move(s)), code_(code), mods_(mods), handler_(std::move(h)) {
    // The watch keeps a raw pointer to this object, so the object must stay at its address until
    // the destructor removes the watch.
    watch_ = g_unix_fd_add(x_->connection_number(display_), G_IO_IN,
                           +[](int, GIOCondition, gpointer self) -> gboolean {
                             static_cast<X11Shortcut*>(self)->drain();
                             return G_SOURCE_CONTINUE;
                           },
                           this);
  }
  ~X11Shortcut() override {
    // The watch goes first, so that drain cannot run on a closed display; the connection goes last
    // because ungrabbing needs it.
    if (watch_) g_source_remove(watch_);
    Window root = x_->default_root(display_);
    for (unsigned extra : kLockCombos) x_->ungrab_key(display_, code_, mods_ | extra, root);
    x_->close_display(display_);
  }

 private:
  void drain() {
    // Xlib may read several events from the socket at once. Any left in its queue would not wake
    // the descriptor watch again, so the loop runs until none is pending. The handler must not
    // destroy this object, whose fields are read again afterwards.
    while (x_->pending(display_) > 0) {
      XEvent ev;
      x_->next_event(display_, &ev);
      if (ev.type != KeyPress && ev.type != KeyRelease) continue;
      if (ev.xkey.keycode != code_) continue;
      // Only the four shortcut modifiers are compared; lock and mouse button bits are ignored.
      // With both locks on, a state of 86 is reduced to 68 and matches modifiers of 68.
      if ((ev.xkey.state & ~(LockMask | Mod2Mask) & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask)) != mods_) continue;
      handler_(shortcut_, ev.type == KeyPress ? KeyState::Pressed : KeyState::Released);
    }
  }

  const X11* x_;
  Display* display_;
  Shortcut shortcut_;
  KeyCode code_;
  unsigned mods_;
  Handler handler_;
  unsigned watch_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<GlobalShortcut>, std::string> GlobalShortcut::register_shortcut(const Shortcut& s,
                                                                                             Handler handler) {
  const X11* x = X11::load();
  if (!x) return std::unexpected("global shortcuts need libX11, which is not available");
  // Each shortcut opens a connection of its own; a null name means the display given by the
  // DISPLAY variable.
  Display* d = x->open_display(nullptr);
  if (!d) return std::unexpected("global shortcuts need an X11 display");
  KeySym sym = x->string_to_keysym(keysym_name(s.key).c_str());
  // Zero is never a valid key code, so it stands for both an unknown name and a key missing from
  // the keyboard mapping.
  KeyCode code = sym == NoSymbol ? 0 : x->keysym_to_keycode(d, sym);
  if (!code) {
    x->close_display(d);
    return std::unexpected("the key " + s.key + " has no key code on this display");
  }
  unsigned mods = x_modifiers(s.modifiers);
  Window root = x->default_root(d);
  // The error handler is shared by the whole process, so it is swapped only around the grabs and
  // then put back.
  auto previous = x->set_error_handler(on_x_error);
  g_grab_failed = false;
  for (unsigned extra : kLockCombos) x->grab_key(d, code, mods | extra, root, False, GrabModeAsync, GrabModeAsync);
  // Grab requests are buffered and their errors arrive later. The sync waits for the server's
  // answers while on_x_error is still installed; without it the flag would be tested too early.
  x->sync(d, False);
  x->set_error_handler(previous);
  // One refused combination fails the whole registration, though others may have been granted, so
  // all four are released before the connection closes.
  if (g_grab_failed) {
    for (unsigned extra : kLockCombos) x->ungrab_key(d, code, mods | extra, root);
    x->close_display(d);
    return std::unexpected("the shortcut is already taken by another program");
  }
  return std::unique_ptr<GlobalShortcut>(new X11Shortcut(x, d, s, code, mods, std::move(handler)));
}

}  // namespace shortcut
