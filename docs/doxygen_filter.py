#!/usr/bin/env python3
"""Doxygen's input filter for the public headers.

The headers are documented in plain // comments, written to be read in the
source. This turns them into Doxygen's comments on the fly, line for line
(so that warnings name the header's own line numbers):

- a comment on a line of its own documents what follows it (///);
- a comment after a declaration documents that declaration (///<), and so
  do the lines that go on under it in the same column;
- the file's opening comment documents the file (\\file);
- a "// ---- topic ----" line heads a group of declarations and stays a
  plain comment, as does a comment right under it that a blank line parts
  from the next declaration (it speaks of the group, no one member);
- characters Doxygen would read as commands or markup (\\ @ < > & # %) are
  escaped outside `code`, so that the prose reads as written ("C:\\A\\B").
"""
import re
import sys

SPECIAL = re.compile(r"([\\@<>&#%])")
LINE_COMMENT = re.compile(r"^(\s*)//(?!/)(.*)$")
TRAILING_COMMENT = re.compile(r"^(.*?[;,{]\s*)//(?!/)(.*)$")
SECTION = re.compile(r"^\s*//\s*-{3,}")


class Escaper:
    """Escapes one comment block's lines in turn. Doxygen shows code spans
    (backticks) and quoted text as they are, and a quote it opened runs on
    to the next quote of the block, on whatever line."""

    def __init__(self):
        self.in_quote = False

    def __call__(self, text):
        out = []
        in_code = False
        for c in text:
            if c == "`" and not self.in_quote:
                in_code = not in_code
            elif c == '"' and not in_code:
                self.in_quote = not self.in_quote
            elif not in_code and not self.in_quote and SPECIAL.match(c):
                out.append("\\")
            out.append(c)
        return "".join(out)


escape = Escaper()


def as_doc(line):
    indent, text = LINE_COMMENT.match(line).groups()
    return f"{indent}///{escape(text)}"


def filtered(lines):
    out = []
    trailing_column = None  # where the last line's trailing comment began
    under_section = None  # comment lines right under a group's heading
    for number, line in enumerate(lines):
        whole = LINE_COMMENT.match(line)
        if number > 0 and out and not whole and all(LINE_COMMENT.match(l) for l in lines[:number]):
            # The file's opening comment ends on the line before.
            out[-1] += " \\file"
        if SECTION.match(line):
            out.append(line)
            under_section = []
            trailing_column = None
            continue
        if under_section is not None:
            if whole:
                under_section.append(line)
                continue
            # A blank line: the comment was the group's. A declaration: its.
            out.extend(under_section if not line.strip() else map(as_doc, under_section))
            under_section = None
        if whole:
            indent, text = whole.groups()
            if trailing_column is not None and len(indent) == trailing_column:
                out.append(f"{indent}///<{escape(text)}")
            else:
                out.append(as_doc(line))
                trailing_column = None
            continue
        after = TRAILING_COMMENT.match(line)
        if after and '"' not in after.group(1) and not after.group(1).lstrip().startswith("}"):
            code, text = after.groups()
            out.append(f"{code}///<{escape(text)}")
            trailing_column = len(code)
            continue
        out.append(line)
        trailing_column = None
        escape.in_quote = False
    return out


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as source:
        sys.stdout.write("\n".join(filtered(source.read().split("\n"))))
