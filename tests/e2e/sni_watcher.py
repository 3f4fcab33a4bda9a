"""A minimal StatusNotifierWatcher on the session bus, standing in for a desktop's tray host.

Prints "ready" once it owns the name, then "registered <bus name> <object path>" for every item
that registers. Runs until it is terminated. With `--refuse-for SECONDS` it turns every
registration away with an error ("refused <bus name>") for that long after the first one came, as
a host that fails them would.
"""

import sys
import time

from gi.repository import Gio, GLib

INTERFACE = '''
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
'''

items = []
refusing = {'for': 0.0, 'since': None}


def refusing_now():
    """Whether a registration coming now is turned away; the first one starts the time."""
    if not refusing['for']:
        return False
    refusing['since'] = refusing['since'] or time.monotonic()
    return time.monotonic() - refusing['since'] < refusing['for']


def on_method(connection, sender, path, interface, method, parameters, invocation):
    if method == 'RegisterStatusNotifierItem' and refusing_now():
        print(f'refused {sender}', flush=True)
        invocation.return_dbus_error('org.kde.StatusNotifierWatcher.Error.Refused', 'not now')
        return
    if method == 'RegisterStatusNotifierItem':
        (service,) = parameters.unpack()
        # Items give either their bus name or their object path (then the bus name is the sender).
        if service.startswith('/'):
            name, object_path = sender, service
        else:
            name, object_path = service, '/StatusNotifierItem'
        items.append(f'{name}{object_path}')
        print(f'registered {name} {object_path}', flush=True)
        connection.emit_signal(None, path, interface, 'StatusNotifierItemRegistered',
                               GLib.Variant('(s)', (f'{name}{object_path}',)))
    invocation.return_value(None)


def on_property(connection, sender, path, interface, name):
    if name == 'RegisteredStatusNotifierItems':
        return GLib.Variant('as', items)
    if name == 'IsStatusNotifierHostRegistered':
        return GLib.Variant('b', True)
    if name == 'ProtocolVersion':
        return GLib.Variant('i', 0)
    return None


def main():
    if sys.argv[1:2] == ['--refuse-for']:
        refusing['for'] = float(sys.argv[2])
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.register_object('/StatusNotifierWatcher', node.interfaces[0], on_method, on_property, None)

    def acquired(*_):
        print('ready', flush=True)

    def lost(*_):
        print('lost the watcher name', file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, 'org.kde.StatusNotifierWatcher', Gio.BusNameOwnerFlags.NONE,
                                   acquired, lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()


if __name__ == '__main__':
    main()
