# The plain client the element search is measured beside: pyatspi, a pre-order walk from the
# application of a process id that stops at the first element with the name (and role). Each line
# on standard input ("NAME\tROLE", ROLE may be empty) is one walk; each answers "FOUND MS" on
# standard output (1 or 0, and the walk's milliseconds, from finding the application on).
#   python3 pyatspi_walk.py PID
import sys
import time

import pyatspi


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            pass
    return None


# Like the search, the walk does not read the cells of a huge table (a spreadsheet's grid of 2^31
# cells would keep it busy for good).
MAX_TABLE_CELLS = 4096
TABLE_ROLES = (pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE, pyatspi.ROLE_TREE)


def walk(acc, name, role, depth):
    try:
        if acc.name == name and (not role or acc.getRoleName() == role):
            return True
        if depth >= 64:
            return False
        count = acc.childCount
        if count > MAX_TABLE_CELLS and acc.getRole() in TABLE_ROLES:
            return False
        for i in range(count):
            child = acc.getChildAtIndex(i)
            if child is not None and walk(child, name, role, depth + 1):
                return True
    except Exception:
        pass
    return False


def main():
    pid = int(sys.argv[1])
    for line in sys.stdin:
        name, _, role = line.rstrip("\n").partition("\t")
        t0 = time.monotonic()
        app = application(pid)
        found = app is not None and walk(app, name, role, 0)
        ms = (time.monotonic() - t0) * 1000.0
        sys.stdout.write("%d %.3f\n" % (1 if found else 0, ms))
        sys.stdout.flush()


main()
