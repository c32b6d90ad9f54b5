"""Soft checks for the script tests: each failed check is printed and counted, and the script
ends with a line that says how the checks went."""

failures = []


def check(cond, what, detail=""):
    if not cond:
        failures.append(what)
        print("FAIL: %s%s" % (what, ("\n" + str(detail)) if detail else ""))


def summary():
    """The script's exit status, after a line that says how the checks went."""
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0
