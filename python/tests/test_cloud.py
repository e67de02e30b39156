"""Outputs in object storage: an extract_many / cloudcull many output given as
a URL (s3://..., any fsspec URL) is written into the worker's own temporary
folder and uploaded, against moto's S3 server on 127.0.0.1; a failed upload
is that job's error and leaves nothing under the final name."""

import os
import subprocess
import sys

import pytest

from conftest import write_gdal_index, write_tile_grid

moto_server = pytest.importorskip("moto.server")
s3fs = pytest.importorskip("s3fs")
boto3 = pytest.importorskip("boto3")

import cloudcull  # noqa: E402


@pytest.fixture
def s3():
    """moto's S3 server on 127.0.0.1 (a free port) for one test, with a bucket "cuts"."""
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    env = {"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing", "AWS_DEFAULT_REGION": "us-east-1",
           "AWS_ENDPOINT_URL": f"http://{host}:{port}"}
    client = boto3.client("s3", endpoint_url=env["AWS_ENDPOINT_URL"], aws_access_key_id="testing",
                          aws_secret_access_key="testing", region_name="us-east-1")
    client.create_bucket(Bucket="cuts")
    yield env, client
    server.stop()


def test_many_uploads_outputs_given_as_urls(tmp_path, s3):
    env, client = s3
    (tmp_path / "tiles").mkdir()
    index, _ = write_tile_grid(tmp_path / "tiles", side=2, size=100.0, n=1500)
    (tmp_path / "jobs.csv").write_text(
        "s3://cuts/trees/a.laz,cylinder,60,60,30\n"
        "s3://cuts/trees/empty.las,cylinder,5,195,1\n"
        "s3://no-such-bucket/b.laz,box,0,50,0,50\n"
        "local.las,box,0,50,0,50\n")
    run = subprocess.run([sys.executable, "-m", "cloudcull_tools", "many", str(index), "jobs.csv", "--workers", "2",
                          "--json"], cwd=tmp_path, env={**os.environ, **env}, capture_output=True, text=True,
                         timeout=300)
    import json

    results = {r["output_path"]: r for r in json.loads(run.stdout)}
    assert run.returncode == 1, run.stderr
    direct = cloudcull.extract(str(index), str(tmp_path / "direct.laz"), cloudcull.Cylinder(60, 60, 30))
    assert results["s3://cuts/trees/a.laz"]["error"] is None
    assert results["s3://cuts/trees/a.laz"]["points_written"] == direct.points_written
    body = client.get_object(Bucket="cuts", Key="trees/a.laz")["Body"].read()
    assert body == (tmp_path / "direct.laz").read_bytes()
    # No point kept: nothing uploaded.
    assert results["s3://cuts/trees/empty.las"]["error"] is None
    keys = [o["Key"] for o in client.list_objects_v2(Bucket="cuts").get("Contents", [])]
    assert keys == ["trees/a.laz"]
    failed = results["s3://no-such-bucket/b.laz"]
    assert failed["error"].startswith("Upload failed: ") and failed["points_written"] > 0
    assert "testing" not in failed["error"]
    assert results["local.las"]["error"] is None and (tmp_path / "local.las").exists()


@pytest.mark.parametrize("where", ["local", "bucket"])
def test_cluster_workers_upload_from_their_own_folders(tmp_path, s3, monkeypatch, where):
    """A Dask LocalCluster whose workers each run in a temporary folder of
    their own (no disk shared for the outputs; with "bucket", none at all:
    the index and its tiles are in the bucket too, the tiles named relative
    to the index) puts every output in the bucket, the same bytes as a local
    serial run."""
    distributed = pytest.importorskip("distributed")
    from cloudcull_tools import extract_many

    env, client = s3
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    (tmp_path / "tiles").mkdir()
    index, tiles = write_tile_grid(tmp_path / "tiles", side=2, size=100.0, n=1500)
    read_from = str(index)
    if where == "bucket":
        for tile in tiles:
            client.upload_file(str(tile), "cuts", f"collection/{tile.name}")
        bounds = [(0, 0, 100, 100), (100, 0, 200, 100), (0, 100, 100, 200), (100, 100, 200, 200)]
        remote_index = write_gdal_index(tmp_path / "remote.gpkg", [(t.name, b) for t, b in zip(tiles, bounds)])
        client.upload_file(str(remote_index), "cuts", "collection/index.gpkg")
        read_from = "s3://cuts/collection/index.gpkg"
    geometries = [cloudcull.Cylinder(40 + 30 * i, 60 + 20 * i, 25) for i in range(4)]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address="127.0.0.1:0") as cluster, distributed.Client(cluster) as dask:
        folders = {w: str(tmp_path / f"worker{i}") for i, w in enumerate(dask.scheduler_info()["workers"])}
        for worker, folder in folders.items():
            os.mkdir(folder)
            dask.run(os.chdir, folder, workers=[worker])
        results = extract_many(read_from, [(f"s3://cuts/cluster/c{i}.laz", g) for i, g in enumerate(geometries)],
                               client=dask)
    assert all(r.ok for r in results), [r.error for r in results]
    for i, g in enumerate(geometries):
        cloudcull.extract(str(index), str(tmp_path / f"serial{i}.laz"), g)
        body = client.get_object(Bucket="cuts", Key=f"cluster/c{i}.laz")["Body"].read()
        assert body == (tmp_path / f"serial{i}.laz").read_bytes()
    # Nothing was left behind in the workers' folders.
    assert all(os.listdir(folder) == [] for folder in folders.values())
