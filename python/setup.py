"""The package's build: builds libsftpengine from the checkout that holds this directory and puts
it inside the package, so an installed package needs no other library. The metadata is in
pyproject.toml.

SFTPENGINE_BUNDLE=0 builds the package without the library (it is then found through
SFTPENGINE_LIBRARY, a build tree beside the checkout or the installed prefixes).
"""

import atexit
import importlib.util
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from setuptools import Command, Distribution, setup
from setuptools.command.build_py import build_py
from setuptools.errors import ExecError, PlatformError

ROOT = Path(__file__).resolve().parent.parent
BUNDLE = os.environ.get("SFTPENGINE_BUNDLE", "1") != "0"
# Names sftpengine/_native.py looks for, the SONAME first; the package carries the library
# under the first one the build made.
NAMES = ("libsftpengine.so.1", "libsftpengine.dylib", "sftpengine.dll")


class BinaryDistribution(Distribution):
    """A wheel that carries a native library is for one platform, not py3-none-any."""

    def has_ext_modules(self):
        return BUNDLE


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        if BUNDLE:
            library = self._build_library()
            self.copy_file(str(library), os.path.join(self.build_lib, "sftpengine", library.name))

    def _build_library(self):
        if not (ROOT / "CMakeLists.txt").is_file() or not (ROOT / "include/sftpengine.h").is_file():
            raise PlatformError(
                f"no sftpengine checkout at {ROOT}: the library is built from the repository "
                "that holds python/ (set SFTPENGINE_BUNDLE=0 to install without it)")
        compiler = os.environ.get("CXX") or next(
            (c for c in ("c++", "g++", "clang++") if shutil.which(c)), None)
        missing = [what for what, found in (("cmake", shutil.which("cmake")),
                                            ("a C++17 compiler (g++)", compiler)) if not found]
        if missing:
            raise PlatformError(
                "building libsftpengine needs " + " and ".join(missing) + ", not found on PATH "
                "(Debian: apt-get install cmake g++ make; or set SFTPENGINE_BUNDLE=0)")
        build = Path(self.get_finalized_command("build").build_temp, "libsftpengine")
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DSFTPENGINE_TESTS=OFF", "-DSFTPENGINE_BENCH=OFF", "-DSFTPENGINE_SFTPX=OFF"]
        # CMake takes the job count from CMAKE_BUILD_PARALLEL_LEVEL when it is set.
        jobs = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else [
            "--parallel", str(os.cpu_count() or 1)]
        for step in (configure, ["cmake", "--build", str(build), "--target", "sftpengine"] + jobs):
            self.announce(" ".join(step), 2)
            if subprocess.run(step).returncode != 0:
                raise ExecError(f"{' '.join(step)} failed (its output is above)")
        for name in NAMES:
            if (build / name).exists():
                return build / name  # copy_file copies what a link points to
        raise ExecError(f"the build made none of {', '.join(NAMES)} in {build}")


class NoWheel(Command):
    """bdist_wheel where neither wheel nor setuptools has one: pip's build without isolation
    needs it, and says only "invalid command 'bdist_wheel'"."""

    user_options = []

    def initialize_options(self):
        pass

    def finalize_options(self):
        raise PlatformError(
            "building the sftpengine wheel needs the wheel package, which this Python lacks: on "
            "Debian apt-get install python3-wheel and make the venv with --system-site-packages; "
            "with a package index, pip install wheel, or leave out --no-build-isolation")

    def run(self):
        pass


commands = {"build_py": BuildWithLibrary}
if importlib.util.find_spec("wheel") is None and importlib.util.find_spec(
        "setuptools.command.bdist_wheel") is None:
    commands["bdist_wheel"] = NoWheel

# pip builds in the source tree; build/ and the egg-info go to a scratch directory instead, so
# that installing leaves the checkout as it was.
scratch = tempfile.mkdtemp(prefix="sftpengine-build-")
atexit.register(shutil.rmtree, scratch, True)

setup(distclass=BinaryDistribution, cmdclass=commands,
      options={"build": {"build_base": os.path.join(scratch, "build")},
               "egg_info": {"egg_base": scratch}})
