/*
 * Puts an icon with a menu in the system tray through one of two backends. TrayIcon::create tries
 * IndicatorTray, which needs a library loaded at run time, and turns to StatusIconTray when that
 * library is unusable or start() fails. Both build their menus with build_menu, and a click
 * travels from on_item_activate through an idle callback to the handler held by the tray. The
 * first backend writes pictures to PNG files, the second passes them to GTK in memory. start()
 * must succeed before the setters are used, because it creates the object they work on.
 */
#include "platform/tray/tray.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <glib/gstdio.h>

#include <string_view>

namespace tray {

// Text and check items carry an id, separators and submenus do not; build_menu connects a click
// handler only where the id is not empty.
MenuItem text_item(std::string id, std::string label, std::string accelerator) {
  return {MenuItem::Kind::Text, std::move(id), std::move(label), std::move(accelerator), false, {}};
}
MenuItem check_item(std::string id, std::string label, bool checked) {
  return {MenuItem::Kind::Check, std::move(id), std::move(label), {}, checked, {}};
}
MenuItem separator() { return {MenuItem::Kind::Separator, {}, {}, {}, false, {}}; }
MenuItem submenu(std::string label, std::vector<MenuItem> children) {
  return {MenuItem::Kind::Submenu, {}, std::move(label), {}, false, std::move(children)};
}

// Works on a copy and tests each pixel's centre against a circle. With a width of 20 the radius is
// 4 and the centre is (15, 5), so the circle ends one pixel short of the top and right edges. rgba
// must hold width * height * 4 bytes, since the index is computed from the two sizes.
Picture with_update_badge(const Picture& normal) {
  Picture out = normal;
  const double r = normal.width / 5.0;
  const double cx = normal.width - r - 1, cy = r + 1;
  for (unsigned y = 0; y < normal.height; ++y)
    for (unsigned x = 0; x < normal.width; ++x) {
      std::uint8_t* p = &out.rgba[(y * normal.width + x) * 4];
      double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      if (dx * dx + dy * dy <= r * r) {
        p[0] = p[1] = p[2] = 0x20;
        p[3] = 0xff;
      } else {
        // The weights add up to 100, so the result stays within 0 to 255: pure red (255, 0, 0)
        // becomes 7650 / 100 = 76. Alpha is left alone, so the icon keeps its shape.
        auto grey = static_cast<std::uint8_t>((p[0] * 30 + p[1] * 59 + p[2] * 11) / 100);
        p[0] = p[1] = p[2] = grey;
      }
    }
  return out;
}

// Takes the text part by part up to each '+'. Known modifiers become tags, an unknown one is
// dropped, and what follows the last '+' is copied as the key: "Ctrl+Shift+Q" gives
// "<Control><Shift>Q".
std::string gtk_accelerator_text(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto plus = text.find('+');
    std::string_view part = text.substr(0, plus);
    if (plus == std::string_view::npos) {
      out += part;
      break;
    }
    if (part == "Ctrl" || part == "CmdOrCtrl") out += "<Control>";
    else if (part == "Cmd" || part == "Super") out += "<Super>";
    else if (part == "Shift") out += "<Shift>";
    else if (part == "Alt") out += "<Alt>";
    text.remove_prefix(plus + 1);
  }
  return out;
}

namespace {

// Returns a pixbuf that the caller must unref, or null when a side is zero or the buffer does not
// match the size; a 16 by 16 picture needs exactly 1024 bytes.
GdkPixbuf* pixbuf_of(const Picture& p) {
  if (p.width == 0 || p.height == 0 || p.rgba.size() != std::size_t{p.width} * p.height * 4) return nullptr;
  GBytes* bytes = g_bytes_new(p.rgba.data(), p.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(p.width),
                                            static_cast<int>(p.height), static_cast<int>(p.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

using ItemHandler = std::function<void(const std::string&)>;

// The handler runs from an idle callback: it usually replaces the menu,
// which must not happen inside the menu's own activate signal.
void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* handler = static_cast<ItemHandler*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tandrel-id"));
  if (!id) return;
  // The id is copied into the job because replacing the menu can free the item and the string
  // attached to it. The handler pointer leads to a member of the tray, not of the menu, so a new
  // menu does not affect it.
  struct Job {
    ItemHandler* handler;
    std::string id;
  };
  g_idle_add(
      +[](gpointer p) -> gboolean {
        auto* job = static_cast<Job*>(p);
        (*job->handler)(job->id);
        delete job;
        return G_SOURCE_REMOVE;
      },
      new Job{handler, id});
}

// Calls itself for submenus with the same handler pointer, so clicks at every depth reach one
// function. The returned menu has a floating reference, which its new owner has to take over.
GtkWidget* build_menu(const std::vector<MenuItem>& items, ItemHandler* handler) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& it : items) {
    GtkWidget* w = nullptr;
    switch (it.kind) {
      case MenuItem::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu:
        w = gtk_menu_item_new_with_label(it.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(it.children, handler));
        break;
      case MenuItem::Kind::Check:
        w = gtk_check_menu_item_new_with_label(it.label.c_str());
        // Set before the "activate" signal is connected below: changing the state emits that
        // signal, and a checked item would otherwise report a click while the menu is being built.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
        break;
      case MenuItem::Kind::Text:
        w = gtk_menu_item_new_with_label(it.label.c_str());
        if (!it.accelerator.empty()) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(gtk_accelerator_text(it.accelerator).c_str(), &key, &mods);
          if (key) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), key, mods);
        }
        break;
    }
    if (!it.id.empty()) {
      g_object_set_data_full(G_OBJECT(w), "tandrel-id", g_strdup(it.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), handler);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// Function pointers into the indicator library. Its objects are plain void* because its headers
// are not included, so the signatures here must match its C interface.
struct Indicator {
  void* lib = nullptr;
  void* (*create)(const char*, const char*, int) = nullptr;
  void (*set_status)(void*, int) = nullptr;
  void (*set_menu)(void*, GtkMenu*) = nullptr;
  void (*set_icon_theme_path)(void*, const char*) = nullptr;
  void (*set_icon_full)(void*, const char*, const char*) = nullptr;
  void (*set_title)(void*, const char*) = nullptr;

  static const Indicator* load() {
    // Runs once per process, so a failed search is remembered too. The first name that opens wins;
    // if neither does, the pointers stay null and load() returns null.
    static Indicator ind = [] {
      Indicator x;
      for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"})
        if ((x.lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
      if (!x.lib) return x;
      auto sym = [&](auto& fn, const char* n) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(x.lib, n)); };
      sym(x.create, "app_indicator_new");
      sym(x.set_status, "app_indicator_set_status");
      sym(x.set_menu, "app_indicator_set_menu");
      sym(x.set_icon_theme_path, "app_indicator_set_icon_theme_path");
      sym(x.set_icon_full, "app_indicator_set_icon_full");
      sym(x.set_title, "app_indicator_set_title");
      return x;
    }();
    // set_title is left out because it is optional: set_tooltip tests it before the call. If one
    // of the others is missing, the library counts as unusable.
    bool ok = ind.create && ind.set_status && ind.set_menu && ind.set_icon_theme_path && ind.set_icon_full;
    return ok ? &ind : nullptr;
  }
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

class IndicatorTray final : public TrayIcon {
 public:
  IndicatorTray(const Indicator* lib, TrayOptions opts) : lib_(lib), opts_(std::move(opts)), handler_(opts_.on_menu_item) {}
  ~IndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
  }

  // The folder and the first picture file must exist before the indicator is created, as it is
  // given the picture's name. The status turns active only after picture and title are set.
  std::expected<void, std::string> start() {
    if (g_mkdir_with_parents(opts_.icon_dir.c_str(), 0700) != 0) return std::unexpected("cannot create " + opts_.icon_dir);
    auto name = write_picture(opts_.picture);
    if (!name) return std::unexpected(name.error());
    indicator_ = lib_->create(opts_.id.c_str(), name->c_str(), kCategoryApplicationStatus);
    if (!indicator_) return std::unexpected("the tray indicator could not be created");
    lib_->set_icon_theme_path(indicator_, opts_.icon_dir.c_str());
    // set_picture takes the description from tooltip_, but that is still empty at this point, so
    // the text comes from opts_.
    lib_->set_icon_full(indicator_, name->c_str(), opts_.tooltip.c_str());
    if (auto t = set_tooltip(opts_.tooltip); !t) return t;
    lib_->set_status(indicator_, kStatusActive);
    return set_menu(opts_.menu);
  }

  std::expected<void, std::string> set_menu(const std::vector<MenuItem>& menu) override {
    GtkWidget* m = build_menu(menu, &handler_);
    lib_->set_menu(indicator_, GTK_MENU(m));  // the indicator takes its own reference
    return {};
  }
  std::expected<void, std::string> set_picture(const Picture& picture) override {
    auto name = write_picture(picture);
    if (!name) return std::unexpected(name.error());
    lib_->set_icon_full(indicator_, name->c_str(), tooltip_.c_str());
    return {};
  }
  std::expected<void, std::string> set_tooltip(const std::string& tooltip) override {
    tooltip_ = tooltip;
    if (lib_->set_title) lib_->set_title(indicator_, tooltip.c_str());
    return {};
  }
  std::optional<Rect> rect() const override { return std::nullopt; }
  std::string backend() const override { return "appindicator"; }

 private:
  // The indicator takes pictures by name from a folder; a fresh name per
  // change makes the tray reload it.
  std::expected<std::string, std::string> write_picture(const Picture& p) {
    GdkPixbuf* pb = pixbuf_of(p);
    if (!pb) return std::unexpected("the tray picture could not be decoded");
    // The name goes back without folder or ".png", because the indicator looks it up in icon_dir:
    // with the id "app" the first file is app-1.png and the name is "app-1".
    std::string name = opts_.id + "-" + std::to_string(++serial_);
    std::string path = opts_.icon_dir + "/" + name + ".png";
    GError* err = nullptr;
    gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!ok) {
      std::string msg = err ? err->message : "cannot write the tray picture";
      if (err) g_error_free(err);
      return std::unexpected(msg);
    }
    // The previous file goes only after the new one is saved, so a failed save does not remove the
    // picture in use. Serial 1 has no predecessor.
    if (serial_ > 1) {
      std::string old = opts_.icon_dir + "/" + opts_.id + "-" + std::to_string(serial_ - 1) + ".png";
      g_remove(old.c_str());
    }
    return name;
  }

  const Indicator* lib_;
  TrayOptions opts_;
  ItemHandler handler_;
  void* indicator_ = nullptr;
  std::string tooltip_;
  unsigned serial_ = 0;
};

// GtkStatusIcon is deprecated in GTK 3; this pair of macros silences the warnings for this class
// alone.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
class StatusIconTray final : public TrayIcon {
 public:
  explicit StatusIconTray(TrayOptions opts) : opts_(std::move(opts)), handler_(opts_.on_menu_item) {}
  ~StatusIconTray() override {
    if (menu_) g_object_unref(menu_);
    if (icon_) g_object_unref(icon_);
  }

  std::expected<void, std::string> start() {
    GdkPixbuf* pb = pixbuf_of(opts_.picture);
    if (!pb) return std::unexpected("the tray picture could not be decoded");
    icon_ = gtk_status_icon_new_from_pixbuf(pb);
    g_object_unref(pb);
    if (!icon_) return std::unexpected("the tray icon could not be created");
    gtk_status_icon_set_tooltip_text(icon_, opts_.tooltip.c_str());
    g_signal_connect(icon_, "button-release-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* ev, gpointer self) -> gboolean {
                       auto* t = static_cast<StatusIconTray*>(self);
                       if (ev->button == 1 && t->opts_.on_left_click) t->opts_.on_left_click();
                       return FALSE;
                     }),
                     this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                       auto* t = static_cast<StatusIconTray*>(self);
                       if (t->menu_) gtk_menu_popup_at_pointer(GTK_MENU(t->menu_), nullptr);
                     }),
                     this);
    gtk_status_icon_set_visible(icon_, TRUE);
    return set_menu(opts_.menu);
  }

  std::expected<void, std::string> set_menu(const std::vector<MenuItem>& menu) override {
    GtkWidget* m = build_menu(menu, &handler_);
    // Takes over the floating reference, so menu_ owns the menu and the next set_menu or the
    // destructor can release it.
    g_object_ref_sink(m);
    if (menu_) g_object_unref(menu_);
    menu_ = m;
    return {};
  }
  std::expected<void, std::string> set_picture(const Picture& picture) override {
    GdkPixbuf* pb = pixbuf_of(picture);
    if (!pb) return std::unexpected("the tray picture could not be decoded");
    gtk_status_icon_set_from_pixbuf(icon_, pb);
    g_object_unref(pb);
    return {};
  }
  std::expected<void, std::string> set_tooltip(const std::string& tooltip) override {
    gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
    return {};
  }
  std::optional<Rect> rect() const override {
    GdkRectangle area{};
    if (!gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr)) return std::nullopt;
    return Rect{area.x, area.y, area.width, area.height};
  }
  std::string backend() const override { return "status-icon"; }

 private:
  TrayOptions opts_;
  ItemHandler handler_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
};
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(TrayOptions options) {
  if (const Indicator* lib = Indicator::load()) {
    // options is copied, not moved, because the fallback below still needs it if start() fails.
    // The failed tray is destroyed on leaving this block, and its error text is dropped.
    auto t = std::make_unique<IndicatorTray>(lib, options);
    if (auto ok = t->start(); ok) return t;
  }
  auto t = std::make_unique<StatusIconTray>(std::move(options));
  if (auto ok = t->start(); !ok) return std::unexpected(ok.error());
  return t;
}

}  // namespace tray
