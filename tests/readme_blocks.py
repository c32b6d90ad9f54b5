"""README sections as the tests that run its commands read them."""
import re
import sys


def section_blocks(readme, heading):
    """The fenced blocks of the README section that starts with `heading`, as (kind, body) pairs;
    None when there is no such section."""
    with open(readme) as f:
        text = f.read()
    if heading not in text:
        return None
    start = text.index(heading)
    end = text.find("\n## ", start + len(heading))
    section = text[start:end if end >= 0 else len(text)]
    return re.findall(r"^```(\w+)\n(.*?)^```$", section, re.S | re.M)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)
