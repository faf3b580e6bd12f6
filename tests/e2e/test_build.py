"""What a new user meets before the programs run: scripts/run.sh compiles only the two programs and
what they link, and every preset the README's table names does all its steps as the README says."""

import json
import re
import subprocess

import harness

PRESETS = json.loads((harness.ROOT / "CMakePresets.json").read_text())


def test_run_builds_only_the_programs(build, figures):
    # scripts/run.sh builds through the "programs" build preset before it starts the window: what
    # that compiles is what the first start waits for.
    programs = next(p for p in PRESETS["buildPresets"] if p["name"] == "programs")
    assert sorted(programs["targets"]) == ["clatterbox", "clatterbox-send"]
    assert "--preset programs" in (harness.ROOT / "scripts/run.sh").read_text()

    def sources(*targets):
        listed = subprocess.run(["ninja", "-C", build.dir, "-t", "inputs", *targets],
                                capture_output=True, text=True, check=True).stdout.split()
        return {s for s in listed if s.endswith(".cpp")}

    needed = sources(*programs["targets"])
    everything = sources("all")
    figures(f"scripts/run.sh compiles {len(needed)} of the {len(everything)} sources of build/")
    for part in ("tests/", "bench/", "fuzz/"):
        assert not [s for s in needed if part in s], f"the programs wait for {part} sources"


def test_every_preset_in_the_readme_has_its_workflow():
    readme = (harness.ROOT / "README.md").read_text()
    table = readme[readme.index("| preset | tree | what |"):]
    table = table[:table.index("\n\n")]
    named = re.findall(r"^\| `([a-z0-9-]+)` \|", table, re.MULTILINE)
    assert "default" in named and "windows" in named
    # "cmake --workflow --preset NAME does all three steps": configure, build and test.
    listed = subprocess.run(["cmake", "--list-presets=all"], cwd=harness.ROOT, capture_output=True,
                            text=True, check=True).stdout
    workflows = {p["name"]: p for p in PRESETS["workflowPresets"]}
    for name in named:
        assert f'"{name}"' in listed, f"cmake does not list the preset {name}"
        assert name in workflows, f"the README names {name}, which has no workflow"
        steps = [s["type"] for s in workflows[name]["steps"]]
        assert steps[:3] == ["configure", "build", "test"], f"{name}'s workflow: {steps}"
