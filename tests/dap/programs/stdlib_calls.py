"""User code called back from the standard library (justMyCode)."""
import json


def hook(obj):
    obj['seen'] = True  # @hook-body
    return obj


def main():
    value = json.loads('{"a": 1}', object_hook=hook)  # @call-json
    print('json %r' % sorted(value))  # @after-json


main()
