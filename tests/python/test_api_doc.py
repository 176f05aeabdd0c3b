"""docs/api.md against the code it documents: for each module, the names
it documents are the module's __all__, and every function and method
heading shows the signature the code has, defaults included.  A module
that does not exist yet is skipped."""

import importlib
import inspect
import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOC = os.path.join(ROOT, "docs", "api.md")
MODULES = ("imagecube", "imagecube.stack", "imagecube.cli")

_MODULE = re.compile(r"^## `([\w.]+)`\s*$")
_ENTRY = re.compile(r"^(###|####) `(?:class )?([\w.]+)(\(.*\))?`\s*$")


def documented(text):
    """{module: {name: signature text or None}}; a method is "Class.name"."""
    found = {}
    current = None
    for line in text.splitlines():
        m = _MODULE.match(line)
        if m:
            current = found.setdefault(m.group(1), {})
            continue
        m = _ENTRY.match(line)
        if m and current is not None:
            current[m.group(2)] = m.group(3)
    return found


def _import(name):
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as e:
        if e.name == name:  # the module itself, not something it imports
            return None
        raise


def _public_methods(cls):
    return {n for n, v in vars(cls).items()
            if not n.startswith("_") and (inspect.isfunction(v) or isinstance(v, property))}


def _signature(obj, drop_self=False):
    sig = inspect.signature(obj)
    if drop_self:
        params = list(sig.parameters.values())[1:]
        sig = sig.replace(parameters=params)
    return str(sig)


class ApiDoc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DOC, encoding="utf-8") as f:
            cls.doc = documented(f.read())

    def test_parser_sees_headings(self):
        doc = documented("## `m`\n### `f(a, b=1)`\n### `C`\n#### `C.g(x)`\n### `X`\n"
                         "text `y(z)`\n")
        self.assertEqual(doc, {"m": {"f": "(a, b=1)", "C": None, "C.g": "(x)", "X": None}})

    def test_modules(self):
        for name in MODULES:
            with self.subTest(module=name):
                module = _import(name)
                if module is None:
                    self.assertNotIn(name, self.doc, "docs/api.md documents %s, which does "
                                     "not exist" % name)
                    continue
                self.assertIn(name, self.doc, "docs/api.md has no section ## `%s`" % name)
                entries = self.doc[name]
                public = set(module.__all__)
                methods = {"%s.%s" % (c, m) for c in public
                           if inspect.isclass(getattr(module, c))
                           for m in _public_methods(getattr(module, c))}
                self.assertEqual(set(entries) - methods - public, set(),
                                 "documented in docs/api.md but not public in %s" % name)
                self.assertEqual(public - set(entries), set(),
                                 "in %s.__all__ but not documented in docs/api.md" % name)
                self.assertEqual(methods - set(entries), set(),
                                 "public methods of %s not documented in docs/api.md" % name)
                for entry, shown in sorted(entries.items()):
                    owner, _, attr = entry.rpartition(".")
                    obj = getattr(getattr(module, owner), attr) if owner else getattr(module, entry)
                    if isinstance(obj, property) or inspect.isclass(obj):
                        continue
                    if callable(obj):
                        self.assertEqual(shown, _signature(obj, drop_self=bool(owner)),
                                         "signature of %s.%s" % (name, entry))


if __name__ == "__main__":
    unittest.main()
