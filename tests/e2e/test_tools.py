"""What the end-to-end tests run besides the programs: each command, and the Python modules."""

import importlib
import shutil

import pytest

import harness


@pytest.mark.parametrize("command", sorted(harness.REQUIRED_COMMANDS))
def test_command_is_installed(command):
    assert shutil.which(command), \
        f"{command} is missing (Debian package {harness.REQUIRED_COMMANDS[command]})"


@pytest.mark.parametrize("module, package", [("numpy", "python3-numpy")])
def test_python_module_is_installed(module, package):
    try:
        importlib.import_module(module)
    except ImportError:
        pytest.fail(f"the Python module {module} is missing (Debian package {package})")
