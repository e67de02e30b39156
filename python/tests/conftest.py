from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SHARED_DATA = REPO.parent / "shared" / "data"


@pytest.fixture
def shared_las():
    path = SHARED_DATA / "las"
    if not path.is_dir():
        pytest.skip("shared sample data not present")
    return path
