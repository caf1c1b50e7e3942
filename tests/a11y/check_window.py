#!/usr/bin/python3
"""The real program read and driven over AT-SPI, as a screen reader would.

Run by run.sh inside a display and a session bus of its own:
    check_window.py PROGRAM EXAMPLE.gdfs
Starts the accessibility bus (its launcher and registry come from
at-spi2-core by D-Bus activation), the program with Qt's AT-SPI bridge on, loads
the example through the path box and the Process button, reads the
variable list as a table (and makes the table calls that used to kill the
program), moves the hex view's cursor with real keys and types a byte, and
reads the names of the boxes and the progress bar. Prints what it heard and
"N passed, N failed"; exits non-zero on any failure.
"""
import os
import subprocess
import sys
import time

program, example = sys.argv[1], sys.argv[2]
results = []


def check(ok, what):
    results.append(bool(ok))
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    return ok


def heard(line):
    print("      " + line, flush=True)


def bus_is_up():
    return subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                           "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


# Asking for its address starts the accessibility bus (D-Bus activation).
for _ in range(100):
    if bus_is_up():
        break
    time.sleep(0.1)
else:
    sys.exit("the accessibility bus did not start")

import pyatspi  # noqa: E402  (needs the bus above)
from gi.repository import GLib  # noqa: E402

events = []


def on_event(e):
    try:
        name, role = e.source.name, e.source.getRoleName()
    except Exception:  # the source may be gone already
        name, role = "?", "?"
    data = e.any_data if isinstance(e.any_data, (str, int)) else ""
    events.append((e.type, role, name, e.detail1, data))


EVENT_TYPES = ["focus:", "object:state-changed:focused", "object:state-changed:selected",
               "object:text-caret-moved", "object:text-changed", "object:text-selection-changed",
               "object:property-change:accessible-name", "object:property-change:accessible-value"]
pyatspi.Registry.registerEventListener(on_event, *EVENT_TYPES)


def pump(seconds):
    ctx = GLib.MainContext.default()
    end = time.time() + seconds
    while time.time() < end:
        while ctx.pending():
            ctx.iteration(False)
        time.sleep(0.01)


last_error = [None]


def wait_for(pred, seconds=15):
    end = time.time() + seconds
    while time.time() < end:
        pump(0.05)
        try:
            value = pred()
        except Exception as e:  # the program may still be making its objects
            last_error[0] = e
            value = None
        if value:
            return value
    return None


def take_events(settle=0.7):
    pump(settle)
    out = list(events)
    events.clear()
    return out


def say(evs):
    for t, role, name, d1, data in evs:
        heard(f"{t}: {role} '{name}' {d1} {data!r}".rstrip())


def find(root, role, name=None, starts=None):
    def pred(a):
        return (a.getRole() == role and (name is None or a.name == name)
                and (starts is None or a.name.startswith(starts)))
    return pyatspi.findDescendant(root, pred, breadth_first=True)


KEYS = {"Down": 0xFF54, "Right": 0xFF53, "Tab": 0xFF09}


def press(key):
    sym = KEYS.get(key, ord(key) if len(key) == 1 else None)
    pyatspi.Registry.generateKeyboardEvent(sym, None, pyatspi.KEY_SYM)
    pump(0.3)


env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1", QT_QPA_PLATFORM="xcb")
app_proc = subprocess.Popen([program], env=env)


def alive():
    return app_proc.poll() is None


finished = []


def finish():
    if finished:
        return
    finished.append(True)
    if alive():
        app_proc.terminate()
        try:
            app_proc.wait(10)
        except subprocess.TimeoutExpired:
            app_proc.kill()
    passed = sum(results)
    failed = len(results) - passed
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed or not results else 0)


try:
    app = wait_for(lambda: next((a for a in pyatspi.Registry.getDesktop(0)
                                 if a is not None and a.name.lower() == "tavilon"), None), 30)
    if not check(app is not None, "the program shows up on the accessibility bus"):
        finish()
    window = wait_for(lambda: find(app, pyatspi.ROLE_FRAME, "Tavilon v1.3"))
    if not check(window is not None, "its window is there" + ("" if window else f" ({last_error[0]})")):
        finish()
    # No window manager runs here to hand the new window the focus, as a
    # desktop would; without it Qt sends no focus events.
    subprocess.run(["xdotool", "search", "--sync", "--name", "^Tavilon v1.3$", "windowfocus", "--sync"],
                   check=True, timeout=30)
    check(wait_for(lambda: window.getState().contains(pyatspi.STATE_ACTIVE)), "the window is active")
    take_events()

    # Every control says what it is.
    named = {
        (pyatspi.ROLE_TABLE, "Variables"), (pyatspi.ROLE_TEXT, "Variable bytes"),
        (pyatspi.ROLE_TEXT, "Input backup file"), (pyatspi.ROLE_TEXT, "Output backup file"),
        (pyatspi.ROLE_PUSH_BUTTON, "Choose input file"), (pyatspi.ROLE_PUSH_BUTTON, "Choose output file"),
        (pyatspi.ROLE_TEXT, "Block, hexadecimal"), (pyatspi.ROLE_TEXT, "Unit, hexadecimal"),
        (pyatspi.ROLE_PROGRESS_BAR, "Loading"), (pyatspi.ROLE_PUSH_BUTTON, "Process"),
    }
    for role, name in sorted(named, key=lambda x: x[1]):
        check(find(window, role, name) is not None, f"'{name}' is there as {getattr(role, 'value_nick', role)}")
    block = find(window, pyatspi.ROLE_TEXT, "Block, hexadecimal")
    labels = [t.name for r in block.getRelationSet() if r.getRelationType() == pyatspi.RELATION_LABELLED_BY
              for t in (r.getTarget(i) for i in range(r.getNTargets()))]
    heard(f"Block box: role '{block.getRoleName()}', name '{block.name}', labelled by {labels}")
    check(labels == [], "no label stands in for the Block box's name")

    # Load the example through the path box and the Process button.
    path_box = find(window, pyatspi.ROLE_TEXT, "Input backup file")
    path_box.queryEditableText().setTextContents(example)
    check(path_box.queryText().getText(0, -1) == example, "the path is typed into 'Input backup file'")
    process = find(window, pyatspi.ROLE_PUSH_BUTTON, "Process")
    process.queryAction().doAction(0)
    table_obj = find(window, pyatspi.ROLE_TABLE, "Variables")
    table = table_obj.queryTable()
    check(wait_for(lambda: table.nRows == 16), "Process lists the example's 16 variables")
    take_events()

    bar = find(window, pyatspi.ROLE_PROGRESS_BAR, "Loading").queryValue()
    heard(f"progress bar after the load: 'Loading' {bar.currentValue:g} of {bar.maximumValue:g}")
    check((bar.currentValue, bar.maximumValue) == (16, 16), "the progress bar reads the whole load, 16 of 16")

    # The list as a table.
    columns = table.nColumns
    headers = [table.getColumnHeader(c).name for c in range(columns)]
    check(headers == ["Block", "Unit", "Size"], f"column headers {headers}, no storage columns")
    row1 = ", ".join(table.getAccessibleAt(1, c).name for c in range(columns))
    heard(f"row 1 reads: {row1}")
    check(row1 == "Block 0x9D, Unit 0x2193, Size 0x4E", "a row reads with its column names")

    # The call that used to kill the program, then every table call around
    # the table's edges.
    last = table.nRows - 1
    index = table.getIndexAt(last, 0)
    extents = tuple(table.getRowColumnExtentsAtIndex(index))
    heard(f"GetIndexAt({last}, 0) = {index}; GetRowColumnExtentsAtIndex({index}) = {extents}")
    check(alive() and extents[:5] == (True, last, 0, 1, 1), "the last row's extents, and the program lives")
    round_trip = all(table.getRowAtIndex(table.getIndexAt(r, c)) == r
                     and table.getColumnAtIndex(table.getIndexAt(r, c)) == c
                     and tuple(table.getRowColumnExtentsAtIndex(table.getIndexAt(r, c)))[1:3] == (r, c)
                     for r in range(table.nRows) for c in range(columns))
    check(round_trip, "every cell's index round-trips to its row and column")
    count = table.nRows * columns
    odd = [-1, count, count + columns, count + 1000, 2**31 - 1]
    for i in odd:
        for call in (table.getRowColumnExtentsAtIndex, table.getRowAtIndex, table.getColumnAtIndex):
            try:
                call(i)
            except GLib.Error:
                pass  # an error answer is an answer
    for r, c in [(-1, 0), (0, -1), (table.nRows, 0), (0, columns), (99999, 99999)]:
        for call in (table.getRowExtentAt, table.getColumnExtentAt, table.isSelected, table.getIndexAt):
            try:
                call(r, c)
            except GLib.Error:
                pass
        try:
            table.getRowHeader(r)
        except GLib.Error:
            pass
    far = tuple(table.getRowColumnExtentsAtIndex(count + 1000))
    check(alive() and far[1:3] == (-1, -1), f"indexes and cells outside the table answer 'nowhere' {far}")

    # Select through the table, then give the list the focus and arrow down.
    check(table.addRowSelection(1) and table.isRowSelected(1), "a row selected through the table")
    take_events()
    table_obj.queryComponent().grabFocus()
    evs = take_events()
    heard("the list gets the focus:")
    say(evs)
    check(any(t == "focus:" and n == "Block 0x9D" for t, _, n, _, _ in evs), "focus lands on the selected row")
    press("Down")
    evs = take_events()
    heard("arrow down:")
    say(evs)
    check(any(t == "focus:" and n == "Block 0x92" for t, _, n, _, _ in evs), "Down moves the focus to the next row")
    check(any(t == "object:state-changed:selected" and n == "Block 0x92" and d == 1 for t, _, n, d, _ in evs),
          "and selects it")
    check(table.isRowSelected(2), "row 2 is selected")

    # The hex view as text.
    hex_obj = find(window, pyatspi.ROLE_TEXT, "Variable bytes")
    hex_obj.queryComponent().grabFocus()
    evs = take_events()
    text = hex_obj.queryText()
    caret = text.caretOffset
    line = text.getTextAtOffset(caret, pyatspi.TEXT_BOUNDARY_LINE_START)[0].rstrip("\n")
    byte = text.getTextAtOffset(caret, pyatspi.TEXT_BOUNDARY_CHAR)[0]
    heard("the hex view gets the focus:")
    say(evs)
    heard(f"text '{hex_obj.name}', description '{hex_obj.description}', caret {caret}, byte '{byte}'")
    heard(f"line: {line}")
    check(any(t == "focus:" and n == "Variable bytes" for t, _, n, _, _ in evs), "the hex view gets the focus")
    tokens = line.split()
    check(line.startswith("0x00  ") and byte == tokens[1], "the caret is on the first byte of the first line")

    press("Right")
    evs = take_events()
    caret2 = text.caretOffset
    byte2 = text.getTextAtOffset(caret2, pyatspi.TEXT_BOUNDARY_CHAR)[0]
    heard("arrow right:")
    say(evs)
    heard(f"caret {caret2}, byte '{byte2}', description '{hex_obj.description}'")
    check(any(t == "object:text-caret-moved" and d == caret2 for t, _, _, d, _ in evs), "a caret-moved event")
    check(caret2 == caret + 3 and byte2 == tokens[2], "Right moves to the second byte")
    offset_label = find(window, pyatspi.ROLE_LABEL, starts="Offset ")
    heard(f"status: '{offset_label.name}'")
    check(offset_label.name == "Offset 0x01", "the status label reads 'Offset 0x01'")
    check(any(t == "object:property-change:accessible-name" and n == "Offset 0x01" for t, _, n, _, _ in evs),
          "its change is sent")

    press("4")
    press("e")
    evs = take_events()
    heard("typing 4 and e:")
    say(evs)
    inserted = [data for t, _, _, _, data in evs if t.startswith("object:text-changed:insert")]
    check(inserted[:1] == ["40"], f"the new byte is heard as inserted text {inserted}")
    new_line = text.getTextAtOffset(text.caretOffset, pyatspi.TEXT_BOUNDARY_LINE_START)[0].split()
    check(new_line[2] == "4E" and new_line[3] == tokens[2], "the line now has 4E before the old second byte")
    check(text.getTextAtOffset(text.caretOffset, pyatspi.TEXT_BOUNDARY_CHAR)[0] == tokens[2],
          "the caret is after the typed byte")
    check(alive(), "the program is still running")
finally:
    finish()
