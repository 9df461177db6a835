#!/usr/bin/python3
# A StatusNotifierWatcher for tests, on the session bus: tray items register
# with it, and it reads and clicks their menus over com.canonical.dbusmenu.
# Lines on stdout are JSON; commands on stdin: "layout", "click <label>".
import json
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>
"""

items = []  # (bus name, object path)
bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def out(obj):
    print(json.dumps(obj), flush=True)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        arg = params.unpack()[0]
        item_path = arg if arg.startswith("/") else "/StatusNotifierItem"
        name = sender if arg.startswith("/") else arg
        items.append((name, item_path))
        out({"registered": name, "path": item_path})
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [n + p for n, p in items])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def item_prop(name, path, prop):
    v = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)), None,
                      Gio.DBusCallFlags.NONE, 5000, None)
    return v.unpack()[0]


def layout_of(node):
    ident, props, children = node
    entry = {"id": ident}
    for key in ("label", "type", "toggle-type", "toggle-state", "enabled", "children-display", "shortcut"):
        if key in props:
            entry[key] = props[key]
    entry["children"] = [layout_of(c) for c in children]
    return entry


def menu():
    name, path = items[-1]
    menu_path = item_prop(name, path, "Menu")
    res = bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                        GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    return name, menu_path, layout_of(res.unpack()[1])


def find(node, label):
    if node.get("label") == label:
        return node
    for c in node["children"]:
        hit = find(c, label)
        if hit:
            return hit
    return None


def on_stdin(channel, cond):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    cmd = line.strip()
    try:
        if cmd == "layout":
            name, _, root = menu()
            out({"layout": root, "title": item_prop(name, items[-1][1], "Title")})
        elif cmd.startswith("click "):
            name, menu_path, root = menu()
            node = find(root, cmd[len("click "):])
            if node is None:
                out({"error": "no item " + cmd})
            else:
                bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                              GLib.Variant("(isvu)", (node["id"], "clicked", GLib.Variant("i", 0), int(time.time()))),
                              None, Gio.DBusCallFlags.NONE, 5000, None)
                out({"clicked": node["id"]})
    except GLib.Error as e:
        out({"error": e.message})
    return True


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)


def owned(*_):
    out({"ready": True})


Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, owned, None)
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
loop.run()
