#!/usr/bin/env python3
"""Every line the updater can print is explained where players and publishers look it up: in the
player's text of the Windows zip (updater/win32/veltro-updater.txt.in) and in README's message
list. The lines are read from the one file that prints them, updater/report.cpp (every
std::puts and std::printf there, or say and say_line, their forms that keep the output's
order behind a commit in progress, and the constant one of them prints), so a new message fails
this test until both texts name it; no other source of updater/ may print. A message matches when the text holds it word for word, line breaks and runs of
blanks counting as one blank, each field (%s, %d) standing for a <placeholder> or a word.

Usage: messages_test.py --repo REPO
"""
import argparse
import glob
import os
import re
import sys

from soft_checks import check, summary

# say and say_line are report.cpp's printf and puts, which hold a line behind a commit in progress.
PRINT_CALL = re.compile(r"(?:std::(?:puts|printf)|\bsay|\bsay_line)\((?!const )\s*")
# Any write to the console: a message outside report.cpp would escape the texts' check.
CONSOLE_WRITE = re.compile(r"\b(?:std::)?(?:puts|printf|putchar|fputs|putc|fputc|fprintf|vprintf)\s*\("
                           r"|\bstd::cout\b|\bstdout\b|\bstderr\b")
# The one file of the program's output.
REPORT = os.path.join("updater", "report.cpp")
STRING_LITERALS = re.compile(r'(?:"(?:[^"\\]|\\.)*"\s*)+')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
FIELD = re.compile(r"%[sd]")
# What a field may stand for in a text: a placeholder such as <name> (also as in <name>.tmp), or
# a concrete word.
FIELD_TEXT = r"(?:<[^<>]+>[^\s<>]*|[^\s<>]+)"
# Lines the program prints that are not messages of their own: the progress dots.
NOT_MESSAGES = {""}


def unescape(body):
    return body.encode().decode("unicode_escape")


def literal_text(code):
    """The C++ string literals at the start of `code`, joined as the compiler joins them."""
    m = STRING_LITERALS.match(code)
    return "".join(unescape(b) for b in LITERAL.findall(m.group(0))) if m else None


def printed_lines(sources):
    """The lines of every message the program prints, with its fields as %s or %d."""
    lines = set()
    for path in sources:
        with open(path) as f:
            code = f.read()
        for call in PRINT_CALL.finditer(code):
            rest = code[call.end():]
            text = literal_text(rest)
            if text is None:
                # A named constant: its definition's literals.
                name = re.match(r"\w+", rest).group(0)
                definition = re.search(r"\b%s\[\]\s*=\s*" % name, code)
                check(definition is not None, "%s: the text of %s is found" % (path, name))
                if definition is None:
                    continue
                text = literal_text(code[definition.end():])
            lines.update(line for line in text.split("\n") if line not in NOT_MESSAGES)
    return lines


def normalized(text):
    return re.sub(r"\s+", " ", text)


def pattern(line):
    parts = FIELD.split(normalized(line).strip())
    return re.compile(FIELD_TEXT.join(re.escape(p) for p in parts))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repo", required=True)
    args = ap.parse_args()
    sources = sorted(glob.glob(os.path.join(args.repo, "updater", "**", "*.cpp"), recursive=True)
                     + glob.glob(os.path.join(args.repo, "updater", "**", "*.h"), recursive=True))
    report = os.path.join(args.repo, REPORT)
    check(report in sources, "%s is there" % REPORT)
    for path in sources:
        if path == report:
            continue
        with open(path) as f:
            writes = [m.group(0) for m in CONSOLE_WRITE.finditer(f.read())]
        check(not writes, "%s writes nothing to the console (its messages go in %s)"
              % (os.path.relpath(path, args.repo), REPORT), writes)
    lines = printed_lines([report])
    # A reader that finds nothing would pass every text.
    check(len(lines) >= 30 and "Invalid checksum." in lines
          and "Could not find any installed products." in lines,
          "the program's messages are read from its sources", sorted(lines))
    texts = {
        "the player's text": os.path.join(args.repo, "updater", "win32",
                                          "veltro-updater.txt.in"),
        "README": os.path.join(args.repo, "README.md"),
    }
    for what, path in texts.items():
        with open(path) as f:
            # README quotes messages in backticks, and may break a quoted message across lines.
            text = normalized(f.read().replace("`", ""))
        for line in sorted(lines):
            check(pattern(line).search(text) is not None, "%s names %r" % (what, line))
    return summary()


if __name__ == "__main__":
    sys.exit(main())
