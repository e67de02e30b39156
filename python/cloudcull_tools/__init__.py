"""Companion tools of the cloudcull module: many extractions over a process
pool or a Dask cluster (`extract_many`) and the `cloudcull` command line.

The extension module `cloudcull` does one extraction per call; this package
only arranges calls to it."""

from cloudcull_tools.many import JobResult, extract_many

__all__ = ["JobResult", "extract_many"]
