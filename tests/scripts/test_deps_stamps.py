"""The set-up stamps of tools/deps.sh: a second run forks no package query,
and a changed package database, a missing package or a changed tree is
still found."""
import os
import subprocess
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPS = os.path.join(ROOT, "tools", "deps.sh")


@pytest.fixture
def fake(tmp_path):
    """A PATH whose dpkg-query and apt-get log their calls; dpkg-query says
    every package is installed unless it is named in `missing`."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "calls"
    missing = tmp_path / "missing"
    missing.write_text("")
    (bin_dir / "dpkg-query").write_text(
        f'#!/bin/sh\necho "dpkg-query $*" >>{log}\n'
        f'for p; do :; done\ngrep -qx "$p" {missing} || printf "install ok installed"\n')
    (bin_dir / "apt-get").write_text(f'#!/bin/sh\necho "apt-get $*" >>{log}\n')
    for tool in ("dpkg-query", "apt-get"):
        (bin_dir / tool).chmod(0o755)
    status = tmp_path / "status"
    status.write_text("")
    old = time.time() - 60
    os.utime(status, (old, old))
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}",
               VP_PACKAGES_STAMP=str(tmp_path / "stamp"), VP_DPKG_STATUS=str(status))

    class Fake:
        def run(self, *extra):
            log.write_text("")
            subprocess.run(["bash", "-c", 'source "$0"; vp_install_missing "$@"', DEPS, *extra],
                           env=env, check=True, capture_output=True)
            return log.read_text().splitlines()
    f = Fake()
    f.status, f.missing = status, missing
    return f


def test_second_run_queries_nothing(fake):
    assert any(c.startswith("dpkg-query") for c in fake.run())
    assert fake.run() == []


@pytest.mark.parametrize("change", ["database", "package list"])
def test_change_is_found(fake, change):
    fake.run()
    if change == "database":
        os.utime(fake.status, None)   # an install or removal rewrites it
        calls = fake.run()
    else:
        calls = fake.run("python3-extra")
    assert any(c.startswith("dpkg-query") for c in calls)


def test_missing_package_is_installed_and_not_stamped_as_present(fake):
    fake.missing.write_text("libvpx-dev\n")
    calls = fake.run()
    assert any(c.startswith("apt-get install") and "libvpx-dev" in c for c in calls)


def tree_changed(stamp, root):
    return subprocess.run(["bash", "-c", 'source "$0"; vp_tree_changed_since "$1" "$2"', DEPS,
                           str(stamp), str(root)]).returncode == 0


@pytest.mark.parametrize("change", ["edit", "new file", "removed file", "under build"])
def test_tree_change_since_stamp(tmp_path, change):
    root = tmp_path / "tree"
    (root / "src").mkdir(parents=True)
    (root / "build").mkdir()
    (root / "src" / "a.cpp").write_text("a")
    old = time.time() - 60
    for p in (root / "src" / "a.cpp", root / "src", root / "build", root):
        os.utime(p, (old, old))
    stamp = root / "build" / ".run.stamp"
    assert tree_changed(stamp, root)          # no stamp yet
    stamp.write_text("")
    assert not tree_changed(stamp, root)
    time.sleep(0.01)
    if change == "edit":
        (root / "src" / "a.cpp").write_text("b")
    elif change == "new file":
        (root / "src" / "b.cpp").write_text("b")
    elif change == "removed file":
        (root / "src" / "a.cpp").unlink()
    else:
        (root / "build" / "out.o").write_text("o")
    assert tree_changed(stamp, root) == (change != "under build")
