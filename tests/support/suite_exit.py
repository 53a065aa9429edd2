"""A unittest suite run for ctest: exit 0 when every case passed, 1 when one failed or
erred, and SKIP (77, the tests' SKIP_RETURN_CODE) when all that ran passed but some were
skipped, so that ctest's summary lists the suite as skipped rather than passed; each
skip's reason (a host named with its figures) is printed on a line of its own."""
import sys
import unittest

SKIP = 77


def main(argv):
    result = unittest.main(argv=argv, verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    for case, why in result.skipped:
        print("SKIPPED %s: %s" % (case.id(), why))
    sys.exit(SKIP if result.skipped else 0)
