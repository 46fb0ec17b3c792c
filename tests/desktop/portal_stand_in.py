"""A stand-in for the desktop portal's global shortcuts on the session bus
(DBUS_SESSION_BUS_ADDRESS), as its documented D-Bus interface describes it:
org.freedesktop.portal.GlobalShortcuts (version 1) on
/org/freedesktop/portal/desktop under the name org.freedesktop.portal.Desktop,
CreateSession and BindShortcuts answered by the Request/Response pattern
(the request's path built from the caller's name and its handle_token),
sessions that can be closed, and org.freedesktop.host.portal.Registry.

It binds every shortcut asked for. What it sees goes to standard output, one
JSON object a line ({"ready": true}, {"registered": APP_ID},
{"bound": [{"id", "description", "preferred_trigger", "session"}]},
{"closed": SESSION}); each line on standard input,
"activate ID" or "deactivate ID", emits that signal for the shortcut ID in
the session that bound it.

With --hold it answers no BindShortcuts request until the line "answer" or
"decline" (as a desktop that first asks its user whether to allow the
shortcut: the user allowed it, or declined), then answers each one held so,
and every later one at once.
"""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

OBJECT = "/org/freedesktop/portal/desktop"
XML = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
  </interface>
</node>
"""
SESSION_XML = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>
"""


def say(**fields):
    print(json.dumps(fields), flush=True)


class Portal:
    def __init__(self, bus, hold):
        self.bus = bus
        # The answers held back, while they are (None once let go).
        self.held = [] if hold else None
        self.sessions = {}  # session path -> registration id
        self.bound = {}  # shortcut id -> session path
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        for interface in node.interfaces:
            bus.register_object(OBJECT, interface, self.call, self.get_property, None)
        self.session_interface = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]

    def request_path(self, sender, token):
        return "%s/request/%s/%s" % (OBJECT, sender.lstrip(":").replace(".", "_"), token)

    def respond(self, path, results, code=0):
        # After the method's reply, as a portal does once the user has answered.
        GLib.idle_add(lambda: self.bus.emit_signal(None, path, "org.freedesktop.portal.Request", "Response",
                                                   GLib.Variant("(ua{sv})", (code, results))) and False)

    def call(self, bus, sender, path, interface, method, params, invocation):
        if method == "Register":
            say(registered=params.unpack()[0])
            invocation.return_value(None)
        elif method == "CreateSession":
            options = params.unpack()[0]
            session = "%s/session/%s/%s" % (OBJECT, sender.lstrip(":").replace(".", "_"),
                                            options["session_handle_token"])
            self.sessions[session] = bus.register_object(session, self.session_interface, self.close_session,
                                                         None, None)
            request = self.request_path(sender, options["handle_token"])
            invocation.return_value(GLib.Variant("(o)", (request,)))
            self.respond(request, {"session_handle": GLib.Variant("s", session)})
        elif method == "BindShortcuts":
            session, shortcuts, _parent, options = params.unpack()
            request = self.request_path(sender, options["handle_token"])
            invocation.return_value(GLib.Variant("(o)", (request,)))
            say(bound=[dict(id=i, session=session, **props) for i, props in shortcuts])
            for shortcut_id, _ in shortcuts:
                self.bound[shortcut_id] = session
            results = {"shortcuts": GLib.Variant("a(sa{sv})", [
                (i, {"description": GLib.Variant("s", props.get("description", "")),
                     "trigger_description": GLib.Variant("s", props.get("preferred_trigger", ""))})
                for i, props in shortcuts])}
            if self.held is None:
                self.respond(request, results)
            else:
                self.held.append((request, results))

    def close_session(self, bus, sender, path, interface, method, params, invocation):
        bus.unregister_object(self.sessions.pop(path))
        self.bound = {i: s for i, s in self.bound.items() if s != path}
        say(closed=path)
        invocation.return_value(None)

    def get_property(self, bus, sender, path, interface, name):
        return GLib.Variant("u", 1) if name == "version" else None

    def command(self, line):
        if line.strip() in ("answer", "decline"):
            # Declined: the user cancelled the request (response 1, no results).
            declined = line.strip() == "decline"
            for request, results in self.held or []:
                self.respond(request, {} if declined else results, 1 if declined else 0)
            self.held = None
            return
        signal, shortcut_id = line.split()
        name = {"activate": "Activated", "deactivate": "Deactivated"}[signal]
        self.bus.emit_signal(None, OBJECT, "org.freedesktop.portal.GlobalShortcuts", name,
                             GLib.Variant("(osta{sv})", (self.bound[shortcut_id], shortcut_id,
                                                         GLib.get_monotonic_time() // 1000, {})))


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    portal = Portal(bus, hold="--hold" in sys.argv[1:])

    def acquired(*_):
        say(ready=True)

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, acquired,
                                   lambda *_: loop.quit())

    def on_input(channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        portal.command(line)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
    loop.run()


if __name__ == "__main__":
    main()
