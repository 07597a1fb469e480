#!/usr/bin/python3
"""Renders Markdown documents into standalone HTML pages for the release archive:

  render-guide.py OUT_DIR DOC.md...

Each DOC.md becomes OUT_DIR/DOC.html; links between the documents rendered together
follow them (x.md#part -> x.html#part), and the images they show are copied beside them.
The output depends on the input alone, so that the archive is reproducible.
"""
import html
import os
import re
import shutil
import sys

import markdown

STYLE = """body{font-family:sans-serif;max-width:52em;margin:2em auto;padding:0 1em;line-height:1.45}
code,pre{font-family:monospace;background:#f4f4f4}pre{padding:.6em;overflow-x:auto}
table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:.25em .5em;vertical-align:top}
img{max-width:100%}"""


def render(path, names):
    text = open(path, encoding="utf-8").read()
    body = markdown.markdown(text, extensions=["tables", "fenced_code", "toc"], output_format="html")
    # Links to the other documents of the archive: to their pages.
    for name in names:
        body = re.sub(rf'href="{re.escape(name)}\.md(#[^"]*)?"', rf'href="{name}.html\1"', body)
    title = re.search(r"^# (.+)$", text, re.M)
    title = html.escape(title.group(1) if title else os.path.basename(path))
    return (f'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>{title}</title>\n'
            f"<style>\n{STYLE}\n</style>\n</head>\n<body>\n{body}\n</body>\n</html>\n")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out, docs = sys.argv[1], sys.argv[2:]
    names = [os.path.splitext(os.path.basename(d))[0] for d in docs]
    os.makedirs(out, exist_ok=True)
    for doc, name in zip(docs, names):
        page = render(doc, names)
        with open(os.path.join(out, name + ".html"), "w", encoding="utf-8") as f:
            f.write(page)
        for image in sorted(set(re.findall(r'<img[^>]* src="([^":]+)"', page))):
            shutil.copyfile(os.path.join(os.path.dirname(doc), image), os.path.join(out, image))


if __name__ == "__main__":
    main()
