#!/usr/bin/env python3
"""Checks that a translated help text keeps the layout of the English one, in
display columns as a terminal shows them (a double-width character takes two,
a combining one none).

  help_columns.py texts WHAT ENGLISH TRANSLATED
      two help texts as a program printed them (files);
  help_columns.py catalogue PO...
      every help entry of each catalogue against its English key.

The layout: every option or keyword line of the English ("  -C, --compare
compare ...") is there, its description in the same column as in English, or
two columns after the option part where a translated argument name makes that
longer; continuation lines are indented as some English one is; no line is
wider than 79 columns (in a catalogue's help entry "%s" counts as "install",
in its other texts of whole lines as nothing: they show short values).
Prints one line per fault and exits 1 if there is any.
"""
import gettext
import io
import re
import subprocess
import sys
import unicodedata

OPTION = re.compile(r"^( +(-?-?[A-Za-z0-9][^ =\[,:]*)[^ :]*(, [^ ]+)?)( {2,})[^ ]")
CONTINUATION = re.compile(r"^( {20,})[^ ]")
DIRECTIVE = re.compile(r"%(?:[0-9]+\$)?s")
MAX_WIDTH = 79


def width(text):
    total = 0
    for char in text:
        if unicodedata.combining(char):
            continue
        total += 2 if unicodedata.east_asian_width(char) in "WF" else 1
    return total


def layout(text):
    """Options (key -> (end, column)), continuation indents, line widths."""
    options, indents, widths = {}, set(), []
    for line in text.split("\n"):
        widths.append(width(line))
        match = OPTION.match(line)
        if match:
            end = width(match.group(1))
            options[match.group(2)] = (end, end + len(match.group(4)))
            continue
        match = CONTINUATION.match(line)
        if match:
            indents.add(len(match.group(1)))
    return options, indents, widths


def compare(what, english, translated, english_indents=None):
    faults = []
    english_options, indents, _ = layout(english)
    if english_indents is not None:
        indents = english_indents
    options, used_indents, widths = layout(translated)
    for line_width in widths:
        if line_width > MAX_WIDTH:
            faults.append(f"{what}: a line {line_width} columns wide")
    for indent in sorted(used_indents - indents):
        faults.append(f"{what}: a continuation line indented by {indent}")
    for key, (_, english_column) in english_options.items():
        if key not in options:
            faults.append(f"{what}: no line for {key}")
            continue
        end, column = options[key]
        want = max(english_column, end + 2)
        if column != want:
            faults.append(f"{what}: the description of {key} starts in column {column}, not {want}")
    return faults


def read_catalogue(po):
    compiled = subprocess.run(["msgfmt", "--output-file=-", po], capture_output=True, check=True)
    catalogue = gettext.GNUTranslations(io.BytesIO(compiled.stdout))._catalog
    return {key: text for key, text in catalogue.items() if isinstance(key, str) and key}


def check_catalogue(po):
    faults = []
    entries = read_catalogue(po)
    help_entries = [key for key in entries
                    if any(OPTION.match(line) or CONTINUATION.match(line) for line in key.split("\n"))]
    indents = set()
    for key in help_entries:
        indents |= layout(key)[1]
    for key, text in entries.items():
        what = f"{po}: {key.strip().splitlines()[0]!r}"
        if key in help_entries:
            faults += compare(what, key, DIRECTIVE.sub("install", text), indents)
        elif key.endswith("\n"):
            # Lines of their own (version and closing texts): the width only.
            for line in DIRECTIVE.sub("", text).split("\n"):
                if width(line) > MAX_WIDTH:
                    faults.append(f"{what}: a line {width(line)} columns wide")
    return faults


def main(argv):
    if len(argv) == 5 and argv[1] == "texts":
        with open(argv[3], encoding="utf-8") as english, open(argv[4], encoding="utf-8") as translated:
            faults = compare(argv[2], english.read(), translated.read())
    elif len(argv) >= 3 and argv[1] == "catalogue":
        faults = [fault for po in argv[2:] for fault in check_catalogue(po)]
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
