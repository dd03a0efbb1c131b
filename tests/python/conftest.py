import pytest

import helpers


def pytest_configure(config):
    # The ThreadSanitizer run of scripts/test.sh selects these. Not the forks:
    # this ThreadSanitizer ends a forked child of a threaded process when the
    # child starts a thread. Not the memory-growth test either: it runs on one
    # thread and takes minutes there.
    config.addinivalue_line("markers", "tsan: also run with the module built with ThreadSanitizer")


@pytest.fixture
def fresh_python():
    """Runs code in a new interpreter, for what belongs to the process: the
    values made once per process, the pool, exit, fork. See
    helpers.run_fresh_python."""
    return helpers.run_fresh_python
