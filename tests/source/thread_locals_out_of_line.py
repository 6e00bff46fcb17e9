#!/usr/bin/env python3
"""Every thread_local of the agent's code lives in a function marked
[[gnu::noinline]] (or at namespace scope, read only through such functions).

A coroutine may resume on another worker thread, and clang may keep a
thread_local's address across the suspension in a function that inlined the
access. At -O3 a plain function of the same file (a memo beside the coroutine
that reads it) is inlined as readily as an inline one: only the attribute keeps
it out. Usage: thread_locals_out_of_line.py SRC_DIR
"""
import pathlib
import re
import sys


def strip_comments_and_strings(text: str) -> str:
    """The text with comments, string and character literals blanked out
    (newlines kept, so that offsets and line numbers still match)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def enclosing_head(code: str, at: int):
    """The text before the opening brace of the block that holds offset `at`,
    back to the previous statement's end; None at namespace scope."""
    depth = 0
    i = at
    while i > 0:
        i -= 1
        if code[i] == "}":
            depth += 1
        elif code[i] == "{":
            if depth == 0:
                start = max(code.rfind(";", 0, i), code.rfind("}", 0, i), code.rfind("{", 0, i)) + 1
                head = code[start:i]
                if re.match(r"\s*(inline\s+)?namespace\b", head) or re.match(r"\s*extern\s*$", head):
                    return None
                return head
            depth -= 1
    return None


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    faults = []
    for path in sorted(list(root.rglob("*.cpp")) + list(root.rglob("*.hpp"))):
        code = strip_comments_and_strings(path.read_text())
        for m in re.finditer(r"\bthread_local\b", code):
            head = enclosing_head(code, m.start())
            if head is None or "[[gnu::noinline]]" in head:
                continue
            line = code.count("\n", 0, m.start()) + 1
            faults.append(f"{path}:{line}: a thread_local in a function without [[gnu::noinline]]: "
                          f"{' '.join(head.split())[:120]}")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
