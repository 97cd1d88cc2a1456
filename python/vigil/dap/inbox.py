"""The requests waiting for a stopped thread.

Queue.Queue creates its locks through the threading module when it is made, and a stop
makes one: a program that replaced threading.Lock or threading.Condition (a green-thread
library, a test double, a bug) would make every stop fail. This queue uses the thread
module's lock, taken when vigil is imported.
"""
import collections
import Queue
import thread

_allocate_lock = thread.allocate_lock


class Inbox(object):
    """A queue with several producers and one consumer (the stopped thread)."""

    def __init__(self):
        self._items = collections.deque()
        self._mutex = _allocate_lock()
        self._ready = _allocate_lock()  # unlocked exactly while items are waiting
        self._ready.acquire()

    def put(self, item):
        with self._mutex:
            self._items.append(item)
            if len(self._items) == 1:
                self._ready.release()

    def get(self):
        self._ready.acquire()
        return self._take()

    def get_nowait(self):
        """The next item; Queue.Empty if there is none."""
        if not self._ready.acquire(False):
            raise Queue.Empty
        return self._take()

    def _take(self):
        with self._mutex:
            item = self._items.popleft()
            if self._items:
                self._ready.release()
        return item
