#!/usr/bin/python3
"""A small status notifier watcher and host on the session bus, for the tray tests.

    status_notifier_host.py serve      owns org.kde.StatusNotifierWatcher, counts itself as the
                                       host and keeps the items that register, until killed
    status_notifier_host.py property NAME
                                       prints property NAME of the item registered last
    status_notifier_host.py menu       prints the item's menu, one entry a line, two spaces of
                                       indent per submenu:
                                           label TEXT | action TEXT | check [x] TEXT
                                           | check [ ] TEXT | submenu TEXT | separator
    status_notifier_host.py click TEXT sends "clicked" to the first entry labelled TEXT

The client commands exit with 1 while no item has registered or no entry has that label.
"""

import os
import sys

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, WATCHER_PATH)
        self.bus = bus
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names either its object path (on the caller's connection) or its bus name.
        if service.startswith("/"):
            item = sender + service
        else:
            item = service + "/StatusNotifierItem"
        # The newest item is the one the clients ask: an earlier one of the same process may be
        # gone.
        if item in self.items:
            self.items.remove(item)
        self.items.append(item)
        self.StatusNotifierItemRegistered(item)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def serve():
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    # This process is the host as well.
    host_name = dbus.service.BusName("org.kde.StatusNotifierHost-%d" % os.getpid(), bus)
    watcher_name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    watcher.StatusNotifierHostRegistered()
    GLib.MainLoop().run()
    del host_name, watcher_name


def newest_item(bus):
    watcher = bus.get_object(WATCHER, WATCHER_PATH)
    items = watcher.Get(WATCHER, "RegisteredStatusNotifierItems",
                        dbus_interface=dbus.PROPERTIES_IFACE)
    if not items:
        sys.exit(1)
    name, _, path = str(items[-1]).partition("/")
    return name, "/" + path


def item_property(bus, name):
    service, path = newest_item(bus)
    item = bus.get_object(service, path)
    return item.Get(ITEM, name, dbus_interface=dbus.PROPERTIES_IFACE)


def menu_object(bus):
    service, _ = newest_item(bus)
    return bus.get_object(service, str(item_property(bus, "Menu")))


def layout(bus):
    _, root = menu_object(bus).GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    return root


def shown_text(label):
    """The label as a host shows it: "__" is an underscore, a lone "_" marks the mnemonic."""
    shown = ""
    rest = label
    while rest:
        if rest.startswith("__"):
            shown += "_"
            rest = rest[2:]
        elif rest.startswith("_"):
            rest = rest[1:]
        else:
            shown += rest[0]
            rest = rest[1:]
    return shown


def entries(node, depth=0):
    """(depth, id, line) of every shown entry below node, in menu order."""
    for child in node[2]:
        ident, props, _ = child
        if not props.get("visible", True):
            continue
        label = shown_text(str(props.get("label", "")))
        if props.get("type") == "separator":
            line = "separator"
        elif props.get("children-display") == "submenu":
            line = "submenu " + label
        elif props.get("toggle-type") == "checkmark":
            line = "check [%s] %s" % ("x" if props.get("toggle-state", 0) == 1 else " ", label)
        elif not props.get("enabled", True):
            line = "label " + label
        else:
            line = "action " + label
        yield depth, int(ident), label, line
        if props.get("children-display") == "submenu":
            yield from entries(child, depth + 1)


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "serve":
        serve()
        return
    try:
        bus = dbus.SessionBus()
        if command == "property":
            print(item_property(bus, sys.argv[2]))
        elif command == "menu":
            for depth, _, _, line in entries(layout(bus)):
                print("  " * depth + line)
        elif command == "click":
            for _, ident, label, _ in entries(layout(bus)):
                if label == sys.argv[2]:
                    menu_object(bus).Event(ident, "clicked", dbus.Int32(0, variant_level=1),
                                           dbus.UInt32(0), dbus_interface=MENU)
                    return
            sys.exit(1)
        else:
            sys.exit(__doc__)
    except dbus.exceptions.DBusException as failure:
        sys.exit(str(failure))


if __name__ == "__main__":
    main()
