"""The README's example, run as it is written against kolmsim (on a free port in place of the
device's, in a scratch folder)."""

import os
import pathlib
import subprocess
import sys


def test_the_readme_example_runs(kolmsim, tmp_path):
    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text()
    example = readme.split("```python\n", 1)[1].split("```\n", 1)[0]
    assert len(example.splitlines()) <= 10
    sim = kolmsim()
    script = example.replace("port=18767", f"port={sim.port}").replace(
        'kolm.capture("127.0.0.1", ', f'kolm.capture("127.0.0.1", port={sim.port}, ')
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True,
                         text=True, timeout=60, env=os.environ)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("{5: 165, 192: 10000} Port(directions=0xFF, ")
    assert sum(name.endswith(".bin") for name in os.listdir(tmp_path)) == 1
