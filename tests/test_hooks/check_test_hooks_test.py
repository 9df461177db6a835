#!/usr/bin/env python3
"""The test-hook check on small trees: what it must flag and what it must let pass."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_test_hooks  # noqa: E402

HOOKS_HEADER = """#pragma once
namespace low {
void ordinary();  // every build has it
#ifdef TANDREL_TEST_BUILD
// A fault only tests inject.
enum class Fault { None, Refused };
void inject_fault(Fault fault);
struct Hooks {
  int limit = 0;
  void on_spawn(int pid);
};
using HookList = int;
#endif
}  // namespace low
"""


def tree(files):
    root = tempfile.mkdtemp()
    for path, text in {"src/low/low.h": HOOKS_HEADER, **files}.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write(text)
    return root


class CheckTestHooks(unittest.TestCase):
    def test_hooks_are_the_guarded_declarations(self):
        root = tree({})
        self.assertEqual(sorted(check_test_hooks.test_hooks(root)), ["Fault", "HookList", "Hooks", "inject_fault"])

    def test_cases(self):
        cases = [
            # (file, text, test-build-only, flagged)
            ("tests/a/a_test.cpp", "low::inject_fault(low::Fault::None);\n", False, True),
            ("tests/a/a_test.cpp", "low::inject_fault(low::Fault::None);\n", True, False),
            ("tests/a/a_test.cpp", "low::Hooks h;\n", False, True),
            ("tests/a/a_test.cpp", "low::ordinary();\n", False, False),
            ("bench/b/b.cpp", "#ifdef TANDREL_TEST_BUILD\nlow::inject_fault({});\n#endif\n", False, False),
            ("bench/b/b.cpp", "#if defined(TANDREL_TEST_BUILD) && 1\nlow::inject_fault({});\n#endif\n", False, False),
            ("bench/b/b.cpp", "#ifdef TANDREL_TEST_BUILD\n#else\nlow::inject_fault({});\n#endif\n", False, True),
            ("bench/b/b.cpp", "#ifndef TANDREL_TEST_BUILD\nint x;\n#else\nlow::inject_fault({});\n#endif\n", False, False),
            ("bench/b/b.cpp", "#ifndef TANDREL_TEST_BUILD\nlow::inject_fault({});\n#endif\n", False, True),
            # An unrelated conditional inside the guard still is the test build's.
            ("tests/a/a_test.cpp", "#ifdef TANDREL_TEST_BUILD\n#if 1\nlow::Fault f;\n#endif\n#endif\n", False, False),
            ("tests/a/a_test.cpp", "#ifdef TANDREL_TEST_BUILD\n#endif\nlow::Fault f;\n", False, True),
            ("tests/a/a_test.cpp", "// low::inject_fault in a comment\nauto s = \"inject_fault\";\n", False, False),
            ("src/mail/m.cpp", "void f() { low::inject_fault({}); }\n", False, True),
            ("tests/a/a_test.cpp", "int inject_faults = 0;\n", False, False),  # another name
        ]
        for path, text, only, flagged in cases:
            with self.subTest(path=path, text=text, only=only):
                root = tree({path: text})
                listed = [os.path.join(root, path)] if only else []
                self.assertEqual(bool(check_test_hooks.check(root, listed)), flagged)

    def test_reports_file_line_and_the_declaring_header(self):
        root = tree({"tests/a/a_test.cpp": "// one\nlow::inject_fault({});\n"})
        (problem,) = check_test_hooks.check(root, [])
        self.assertIn("tests/a/a_test.cpp:2:", problem)
        self.assertIn("inject_fault", problem)
        self.assertIn("src/low/low.h", problem)


if __name__ == "__main__":
    unittest.main()
