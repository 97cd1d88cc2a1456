"""The minimal debug server example from the README runs and stops where it says."""
import os

import vigiltest


class MinimalServer(vigiltest.IsolatedTestCase):

    def test_minimal_server_session(self):
        script = os.path.join(vigiltest.SOURCE_DIR, 'examples', 'minimal_server.py')
        rc, out, err, timed_out = vigiltest.run_python(
            [script], env={'VIGIL_LIB': vigiltest.LIB_DIR})
        self.assertFalse(timed_out)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines(), [
            'stop at factorial:9  n=2',
            'stop at factorial:11  n=2',
            'stop at factorial:9  n=1',
            'stop at factorial:10  n=1',
            'return from factorial',
            'factorial(4) = 24'])


if __name__ == '__main__':
    vigiltest.main()
