#!/usr/bin/python3
"""Reads the desktop's accessibility bus (AT-SPI) as a screen reader does.

Run with Debian's own python (python3-gi and the AT-SPI introspection data)
inside the session whose bus the accessibility bus launcher serves. It waits
for the launcher, registers for the events a screen reader follows and then
writes one JSON object per line on standard output:

  {"ready": true}                once it listens;
  {"event": "focus", "object": O, "ancestors": [O, ...]}
                                 for each object that takes the focus, read
                                 as the event arrives, with its ancestors from
                                 the parent up to the document;
  {"event": "added", "object": O, "parent": O}
                                 for each object added to the tree;
  {"event": "announcement", "politeness": "polite"|"assertive", "text": T,
   "region": O}                  for each object with a text added inside a
                                 live region, which a screen reader speaks
                                 (Orca: the added object's text; an object
                                 without text, such as one already gone again,
                                 says nothing);
  {"reply": N, ...}              the answer to request N.

O is {"role", "name", "description", "tag", "id", "live", "states"}, "live"
the politeness of the live region that holds it, if any, and, where it has
them, "labelledBy" and "describedBy": the objects its relations of that kind
point to, each as {"role", "name", "text", "onBus"}, "onBus" telling whether
the object is in the tree (its parent has it as a child), where a screen
reader that follows the relation finds it. Requests come on standard input,
one JSON object per line:

  {"id": N, "tree": APP}         the document of the application named APP
                                 as nested objects (O plus "text" and
                                 "children"), or null while it has none.

It ends when standard input closes.
"""

import json
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)

EMBEDDED = "\ufffc"
STATES = ("focused", "sensitive", "expanded", "showing")


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def attributes(obj):
    try:
        return obj.get_attributes() or {}
    except GLib.Error:
        return {}


def on_bus(obj):
    try:
        parent = obj.get_parent()
        index = obj.get_index_in_parent()
        return parent is not None and index >= 0 and parent.get_child_at_index(index) == obj
    except GLib.Error:
        return False


RELATIONS = {
    Atspi.RelationType.LABELLED_BY: "labelledBy",
    Atspi.RelationType.DESCRIBED_BY: "describedBy",
}


def relations(obj):
    found = {}
    for relation in obj.get_relation_set() or []:
        key = RELATIONS.get(relation.get_relation_type())
        if key is None:
            continue
        targets = [relation.get_target(i) for i in range(relation.get_n_targets())]
        found[key] = [
            {"role": t.get_role_name(), "name": t.get_name(), "text": text_of(t), "onBus": on_bus(t)}
            for t in targets
            if t is not None
        ]
    return found


def describe(obj):
    try:
        attrs = attributes(obj)
        state_set = obj.get_state_set()
        states = [name for name in STATES if state_set.contains(getattr(Atspi.StateType, name.upper()))]
        return {
            "role": obj.get_role_name(),
            "name": obj.get_name(),
            "description": obj.get_description(),
            "tag": attrs.get("tag"),
            "id": attrs.get("id"),
            "live": attrs.get("container-live"),
            "states": states,
            **relations(obj),
        }
    except GLib.Error as error:
        return {"error": error.message}


def text_of(obj):
    """The object's text with each embedded object replaced by that object's
    own text, as a screen reader reads it."""
    try:
        if obj.get_text_iface() is None:
            return obj.get_name() or ""
        text = Atspi.Text.get_text(obj, 0, -1)
        if EMBEDDED not in text or obj.get_hypertext_iface() is None:
            return text
        result = ""
        for offset, char in enumerate(text):
            if char != EMBEDDED:
                result += char
                continue
            link = Atspi.Hypertext.get_link(obj, Atspi.Hypertext.get_link_index(obj, offset))
            embedded = Atspi.Hyperlink.get_object(link, 0) if link is not None else None
            result += text_of(embedded) if embedded is not None else ""
        return result
    except GLib.Error:
        return ""


def ancestors(obj):
    found = []
    try:
        parent = obj.get_parent()
        while parent is not None and len(found) < 64:
            found.append(describe(parent))
            if parent.get_role() == Atspi.Role.DOCUMENT_WEB:
                break
            parent = parent.get_parent()
    except GLib.Error:
        pass
    return found


def live_region(obj):
    """The live region that holds obj (obj itself included), or None."""
    try:
        while obj is not None:
            if "live" in attributes(obj):
                return obj
            if obj.get_role() == Atspi.Role.DOCUMENT_WEB:
                return None
            obj = obj.get_parent()
    except GLib.Error:
        pass
    return None


def on_event(event):
    try:
        if event.type.startswith("object:state-changed:focused"):
            if event.detail1 == 1:
                send({"event": "focus", "object": describe(event.source), "ancestors": ancestors(event.source)})
        elif event.type.startswith("object:children-changed:add"):
            if not isinstance(event.any_data, Atspi.Accessible):
                return
            send({"event": "added", "object": describe(event.any_data), "parent": describe(event.source)})
            politeness = attributes(event.source).get("container-live")
            if politeness not in ("polite", "assertive"):
                return
            text = text_of(event.any_data).strip()
            region = live_region(event.source)
            if text and region is not None:
                send({"event": "announcement", "politeness": politeness, "text": text, "region": describe(region)})
    except GLib.Error as error:
        send({"event": "error", "message": error.message})


def tree(obj, depth=0):
    node = describe(obj)
    node["text"] = text_of(obj)
    node["children"] = []
    if depth < 60:
        for i in range(obj.get_child_count()):
            child = obj.get_child_at_index(i)
            if child is not None:
                node["children"].append(tree(child, depth + 1))
    return node


def find_document(obj, depth=0):
    if obj.get_role() == Atspi.Role.DOCUMENT_WEB:
        return obj
    if depth > 12:
        return None
    for i in range(obj.get_child_count()):
        child = obj.get_child_at_index(i)
        found = find_document(child, depth + 1) if child is not None else None
        if found is not None:
            return found
    return None


def document_of(app_name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == app_name:
            return find_document(app)
    return None


def answer(request):
    reply = {"reply": request.get("id")}
    try:
        if "tree" in request:
            document = document_of(request["tree"])
            reply["tree"] = tree(document) if document is not None else None
        else:
            reply["error"] = "unknown request"
    except GLib.Error as error:
        reply["error"] = error.message
    send(reply)


def on_input(channel, condition):
    if condition & (GLib.IO_HUP | GLib.IO_ERR):
        Atspi.event_quit()
        return False
    line = channel.readline()
    if not line:
        Atspi.event_quit()
        return False
    answer(json.loads(line))
    return True


listener = None


def start(*_args):
    global listener
    if listener is not None:
        return
    Atspi.init()
    listener = Atspi.EventListener.new(on_event)
    for kind in ("object:state-changed:focused", "object:children-changed:add"):
        listener.register(kind)
    send({"ready": True})


# The launcher owns this name on the session bus once the accessibility bus
# runs; until then there is nothing to read.
Gio.bus_watch_name(Gio.BusType.SESSION, "org.a11y.Bus", Gio.BusNameWatcherFlags.NONE, start, None)
stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_input)
Atspi.event_main()
