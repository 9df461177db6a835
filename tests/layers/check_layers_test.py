#!/usr/bin/env python3
"""The layer check on small trees: what it must flag and what it must let pass."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

LAYERS = '''set(TANDREL_LAYERS
  "src/platform/*"
  "src/ctx"
  "src/platform/shell"
  "src/low"
  "src/gmail|src/outlook"
  "src/*"
  "src/app")
'''


def tree(files):
    root = tempfile.mkdtemp()
    with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
        f.write(LAYERS)
    for d in ["src/platform/http", "src/platform/shell", "src/ctx", "src/low", "src/gmail", "src/outlook",
              "src/mail", "src/send", "src/app"]:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write(text)
    return root


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (file, include, flagged)
            ("src/mail/a.cpp", "low/x.h", False),            # downwards
            ("src/mail/a.cpp", "send/x.h", False),           # same layer by pattern
            ("src/gmail/a.cpp", "outlook/x.h", False),       # same layer, joined by "|"
            ("src/gmail/a.cpp", "send/x.h", True),           # a provider calling up
            ("src/low/a.h", "app/x.h", True),
            ("src/platform/http/a.cpp", "ctx/x.h", True),    # platform below the context
            ("src/platform/shell/a.cpp", "ctx/x.h", False),  # named outright above it
            ("src/ctx/a.cpp", "platform/shell/x.h", True),
            ("src/main.cpp", "app/x.h", False),              # the entry is at the top
            ("src/low/a.cpp", "asio/x.hpp", False),          # not a folder of ours
        ]
        for path, include, flagged in cases:
            with self.subTest(path=path, include=include):
                root = tree({path: f'#include "{include}"\n'})
                self.assertEqual(bool(check_layers.check(root)), flagged)

    def test_reports_file_line_and_layers(self):
        root = tree({"src/low/a.cpp": '// one\n#include "mail/x.h"\n'})
        (problem,) = check_layers.check(root)
        self.assertIn("src/low/a.cpp:2:", problem)
        self.assertIn('"mail/x.h" (src/*)', problem)

    def test_a_folder_in_no_layer_is_reported(self):
        root = tempfile.mkdtemp()
        with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
            f.write('set(TANDREL_LAYERS\n  "src/low")\n')
        os.makedirs(os.path.join(root, "src/other"))
        with open(os.path.join(root, "src/other/a.cpp"), "w") as f:
            f.write("\n")
        self.assertIn("in no layer", check_layers.check(root)[0])


if __name__ == "__main__":
    unittest.main()
