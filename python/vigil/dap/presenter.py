"""How values are shown to a client: bounded previews and paged children.

Nothing here costs time in proportion to data the user did not ask for: a container's
value is built from its first items only, a long string is cut with its length shown,
and a page of children is taken by index (lists, tuples) or by skipping in C
(dicts, sets). A `__repr__` that raises shows the error instead of a value.
"""
import itertools
import types

PREVIEW_LIMIT = 500      # characters in a value shown to the client
STRING_LIMIT = 200       # characters of a string shown inside a value
NAMED_PAGE_LIMIT = 5000  # named children sent when the client asks for all of them

_SEQUENCES = (list, tuple)
_SETS = (set, frozenset)
_ATOMS = (int, long, float, complex, bool, type(None))
_SAFE_KEYS = (str, unicode, int, long, float, bool, type(None))


def type_name(value):
    try:
        return _type_name(value)
    except Exception:
        return type(value).__name__  # a proxy whose __class__ fails


def _type_name(value):
    cls = getattr(value, '__class__', type(value))
    if isinstance(value, types.InstanceType):
        cls = value.__class__
    module = getattr(cls, '__module__', None)
    name = getattr(cls, '__name__', None) or type(value).__name__
    if module and module not in ('__builtin__', 'exceptions'):
        return '%s.%s' % (module, name)
    return name


def safe_repr(value, limit=PREVIEW_LIMIT):
    """repr(value) for any object, cut to `limit` characters; errors become text."""
    try:
        text = repr(value)
        if not isinstance(text, str):
            text = str(text)
    except Exception, exc:
        return '<%s.__repr__ raised %s: %s>' % (
            type_name(value), exc.__class__.__name__, _cut(_exc_text(exc), 100))
    return _cut(text, limit)


def _exc_text(exc):
    try:
        return str(exc)
    except Exception:
        return '?'


def _cut(text, limit):
    if len(text) <= limit:
        return text
    return text[:max(limit - 3, 0)] + '...'


def _plain_repr(value, base):
    """Whether `value` is shown with `base`'s own repr (not a subclass's __repr__)."""
    try:
        return type(value).__repr__ is base.__repr__
    except Exception:
        return False


def preview(value, limit=PREVIEW_LIMIT):
    """A short text for `value`: at most about `limit` characters, built from the
    beginning of the value only."""
    if type(value) in (str, unicode):
        return _string_preview(value, limit)
    for base in (list, tuple, dict, set, frozenset):
        if isinstance(value, base) and _plain_repr(value, base):
            try:
                return _container_preview(value, base, limit)
            except Exception:
                break  # a subclass whose __len__ or __iter__ fails: its repr tells
    return safe_repr(value, limit)


def _string_preview(value, limit):
    if len(value) <= limit:
        text = repr(value)
        if len(text) <= limit + 3:
            return text
    # Escapes can make the repr up to four times longer than the piece it shows.
    piece = value[:limit]
    text = repr(piece)
    while len(text) > limit and len(piece) > 1:
        piece = piece[:len(piece) // 2]
        text = repr(piece)
    return '%s... (length %d)' % (text, len(value))


def _container_preview(value, base, limit):
    if base is dict:
        items = _first_items(value.iteritems(), limit)
    else:
        items = _first_items(iter(value), limit)
    parts = []
    used = 0
    budget = max(limit // 4, 20)  # one item may take a quarter of the space
    complete = True
    for item in items:
        if base is dict:
            key, val = item
            text = '%s: %s' % (preview(key, budget), preview(val, budget))
        else:
            text = preview(item, budget)
        if used + len(text) + 2 > limit:
            complete = False
            break
        parts.append(text)
        used += len(text) + 2
    if len(parts) < len(value):
        complete = False
    body = ', '.join(parts)
    if not complete:
        body += ', ...' if parts else '...'
    if base is list:
        text = '[%s]' % body
    elif base is tuple:
        text = '(%s%s)' % (body, ',' if len(value) == 1 else '')
    elif base is dict:
        text = '{%s}' % body
    else:
        text = '%s([%s])' % (base.__name__, body)
    if type(value) is not base:
        text = '%s(%s)' % (type(value).__name__, text)
    if not complete:
        text += ' (length %d)' % len(value)
    return text


def _first_items(iterator, limit):
    # Every item takes at least a character and a separator: no more are needed.
    return itertools.islice(iterator, limit // 2 + 1)


# ----- children


def is_expandable(value):
    """Whether the client can open `value` to see its parts."""
    if isinstance(value, (str, unicode) + _ATOMS):
        return False
    if isinstance(value, _SEQUENCES + _SETS + (dict,)):
        return _safe_len(value) > 0 or bool(_attributes(value))
    return bool(_attributes(value))


def _safe_len(value):
    try:
        return len(value)
    except Exception:
        return 0


def child_counts(value):
    """(indexed, named) numbers of children, for the client's paging."""
    try:
        return _child_counts(value)
    except Exception:
        return 0, 1  # room for the error children() reports


def _child_counts(value):
    if isinstance(value, _SEQUENCES):
        return _safe_len(value), len(_attributes(value))
    if isinstance(value, _SETS + (dict,)):
        return 0, _safe_len(value) + len(_attributes(value))
    return 0, len(_attributes(value))


def _attributes(value):
    """Names of an object's own attributes (instance dict and slots), sorted."""
    names = set()
    if isinstance(value, (list, tuple, dict, set, frozenset)) and type(value) in (
            list, tuple, dict, set, frozenset):
        return []
    try:
        d = object.__getattribute__(value, '__dict__') if not isinstance(
            value, types.InstanceType) else value.__dict__
    except Exception:
        d = None
    if isinstance(d, dict):
        names.update(k for k in d if isinstance(k, str))
    cls = type(value)
    for klass in getattr(cls, '__mro__', ()):
        for slot in _slots(klass):
            if slot not in ('__dict__', '__weakref__') and _slot_is_set(klass, slot, value):
                names.add(slot)
    return sorted(names, key=_name_order)


def _slots(klass):
    slots = klass.__dict__.get('__slots__', ()) if hasattr(klass, '__dict__') else ()
    if isinstance(slots, str):
        return (slots,)
    try:
        return tuple(s for s in slots if isinstance(s, str))
    except Exception:
        return ()


def _slot_is_set(klass, slot, value):
    descriptor = klass.__dict__.get(slot)
    try:
        descriptor.__get__(value, klass)
    except AttributeError:
        return False
    except Exception:
        pass  # shown with its error
    return True


def _name_order(name):
    """Plain names first, then _private, then __special__."""
    if name.startswith('__') and name.endswith('__'):
        return (2, name)
    if name.startswith('_'):
        return (1, name)
    return (0, name)


def sorted_names(names):
    return sorted(names, key=_name_order)


class Child(object):
    """One part of a value: its name, the object and the expression that gives it
    relative to its parent (None when there is none)."""

    __slots__ = ('name', 'value', 'suffix', 'error')

    def __init__(self, name, value, suffix=None, error=None):
        self.name = name
        self.value = value
        self.suffix = suffix
        self.error = error


def children(value, which=None, start=0, count=None):
    """The children of `value`: `which` is 'indexed', 'named' or None (both);
    `start`/`count` page through them. Items of lists and tuples are indexed; keys of
    dicts, members of sets and attributes are named."""
    start = max(int(start or 0), 0)
    count = None if not count else max(int(count), 0)
    result = []
    try:
        if which in (None, 'named'):
            result.extend(_named_children(value, start if which == 'named' else 0,
                                          count if which == 'named' else None))
        if which in (None, 'indexed') and isinstance(value, _SEQUENCES):
            n = len(value)
            stop = n if count is None else min(n, start + count)
            for i in xrange(start, stop):
                result.append(Child(str(i), value[i], '[%d]' % i))
    except Exception, exc:
        # The object's own code failed (a __len__, __iter__ or __getitem__ of a
        # subclass): what was read so far, then the error.
        result.append(Child('<error>', None, None, '<%s: %s>' % (
            exc.__class__.__name__, _cut(_exc_text(exc), 100))))
    return result


def _named_children(value, start, count):
    limit = NAMED_PAGE_LIMIT if count is None else count
    out = []
    attrs = _attributes(value)
    for name in attrs[start:start + limit]:
        try:
            out.append(Child(name, getattr(value, name), '.' + name))
        except Exception, exc:
            out.append(Child(name, None, None, '<%s: %s>' % (exc.__class__.__name__,
                                                              _cut(_exc_text(exc), 100))))
    start = max(start - len(attrs), 0)
    limit -= len(out)
    if limit <= 0:
        return out
    if isinstance(value, dict):
        for key, val in itertools.islice(value.iteritems(), start, start + limit):
            name = preview(key, STRING_LIMIT)
            suffix = '[%s]' % repr(key) if _evaluable_key(key) else None
            out.append(Child(name, val, suffix))
    elif isinstance(value, _SETS):
        for item in itertools.islice(iter(value), start, start + limit):
            out.append(Child(preview(item, STRING_LIMIT), item, None))
    return out


def _evaluable_key(key):
    if isinstance(key, tuple):
        return all(_evaluable_key(k) for k in key)
    return type(key) in _SAFE_KEYS and (not isinstance(key, float) or key == key)
