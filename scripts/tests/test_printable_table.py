"""The committed table of non-printable code points is what its generator
makes from this interpreter's Unicode database."""

import re
import sys
import unicodedata
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import make_printable_table  # noqa: E402

TABLE = Path(make_printable_table.DEFAULT_OUTPUT)


def test_committed_table_is_current(tmp_path):
    committed = TABLE.read_text()
    version = re.search(r'kNonprintableUnicodeVersion = "([^"]+)"', committed).group(1)
    if version != unicodedata.unidata_version:
        pytest.skip(f"table made from Unicode {version}, this interpreter has {unicodedata.unidata_version}")
    out = tmp_path / "table.hpp"
    assert make_printable_table.main(["make_printable_table.py", str(out)]) == 0
    assert out.read_text() == committed

