"""Started by a relative path, it changes directory before its code runs."""
import os
import tempfile

os.chdir(tempfile.gettempdir())


def after_chdir():
    here = os.getcwd()
    return here  # @after-chdir


print('now in %s' % after_chdir())
