"""A program that installs its own trace function (pdb inside the program, say) keeps
it: the tracer does not take the thread's trace function back at its next event."""
import sys

import vigiltest


def program():
    seen = []

    def mine(frame, event, arg):
        seen.append((frame.f_code.co_name, event))
        return mine

    def work():
        x = 1
        x += 1
        return x

    old = sys.gettrace()
    sys.settrace(mine)
    work()
    work()
    sys.settrace(old)
    return seen


class OwnTraceFunction(vigiltest.IsolatedTestCase):

    def check(self, module):
        mod = vigiltest.load(module)
        server = vigiltest.Recorder(mod)
        mod.set_break('/nonexistent/elsewhere.py', 3, 1, 0, None, 0)
        mod.start_trace()
        seen = program()
        mod.stop_trace()
        calls = [e for e in seen if e == ('work', 'call')]
        lines = [e for e in seen if e == ('work', 'line')]
        self.assertEqual(len(calls), 2, seen)
        self.assertEqual(len(lines), 6, seen)
        self.assertEqual(server.stops_of(), [])

    def test_native_build(self):
        self.check('vigil22')

    def test_settrace_build(self):
        self.check('vigil20')

    def test_oldest_build(self):
        self.check('vigil15')


if __name__ == '__main__':
    vigiltest.main()
