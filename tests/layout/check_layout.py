"""Checks the layering and naming rules of tracer/ (see the README's layout section):

- the include graph between the folders of tracer/ has no cycle;
- only core/ and module.cpp include core/tracer.h, the one tracer instance;
- no identifier of the C++ code begins with two underscores or an underscore and a
  capital (reserved for the implementation), apart from the compiler's, the C
  library's and the interpreter's own names that the code uses.

Exit status 0 when every rule holds, 1 with the offending places listed otherwise."""
from __future__ import print_function

import os
import re
import sys

TRACER = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tracer')
INCLUDE = re.compile(r'#include "([^"]+)"')
TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|[A-Za-z_][A-Za-z0-9_]*|.', re.S)
RESERVED = re.compile(r'^(__|_[A-Z])')
FOREIGN = re.compile(r'^(__attribute__|__builtin_\w+|__GLIBC\w*__|__SANITIZE_\w+__|__has_\w+|_Py\w+|_IO_\w+|_SC_\w+)$')


def sources(root):
    for dirpath, _, names in os.walk(root):
        for name in sorted(names):
            if name.endswith(('.h', '.cpp')):
                path = os.path.join(dirpath, name)
                yield os.path.relpath(path, root).replace(os.sep, '/'), path


def folder(rel):
    return rel.split('/')[0] if '/' in rel else '.'


def find_cycle(edges):
    """A list of folders forming a cycle, or None."""
    state = {}

    def visit(node, stack):
        state[node] = 'open'
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 'open':
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, stack + [nxt])
                if found:
                    return found
        state[node] = 'done'
        return None

    for start in sorted(edges):
        if start not in state:
            found = visit(start, [start])
            if found:
                return found
    return None


def check(root):
    problems = []
    edges = {}
    for rel, path in sources(root):
        with open(path) as f:
            text = f.read()
        for inc in INCLUDE.findall(text):
            if inc == 'core/tracer.h' and folder(rel) not in ('core', '.'):
                problems.append('%s includes core/tracer.h: only core/ and module.cpp know the tracer' % rel)
            if inc != 'build_config.h' and folder(inc) != folder(rel):
                edges.setdefault(folder(rel), set()).add(folder(inc))
        for m in TOKEN.finditer(text):
            tok = m.group(0)
            if tok[0] in '"\'/' or not RESERVED.match(tok) or FOREIGN.match(tok):
                continue
            line = text.count('\n', 0, m.start()) + 1
            problems.append('%s:%d: reserved identifier %s' % (rel, line, tok))
    cycle = find_cycle(edges)
    if cycle:
        problems.append('include cycle between folders: %s' % ' -> '.join(cycle))
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else TRACER
    problems = check(root)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
