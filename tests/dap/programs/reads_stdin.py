"""Reads its standard input: a launched program must get end of file, never the
adapter's protocol stream."""
import sys

try:
    line = raw_input()
except EOFError:
    line = '<eof>'
rest = sys.stdin.read()
print('stdin %r rest %d' % (line, len(rest)))  # @after-read
