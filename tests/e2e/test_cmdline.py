from conftest import run


def test_version_is_one_line(binary):
    res = run(binary, "-v")
    assert res.returncode == 0
    assert len(res.stdout.splitlines()) == 1
    assert " - VERSION - " in res.stdout
