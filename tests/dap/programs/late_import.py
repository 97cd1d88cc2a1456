"""Imports a module of its own while running (modules and loaded sources)."""
import late_mod

print('late %d' % late_mod.compute(1))  # @after-import
