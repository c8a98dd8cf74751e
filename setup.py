"""Builds the `_loomwire` extension with the project's CMake build and puts it in the wheel.

The version is the CMake project's. The build directory is build/python-package under the source
tree, configured for the interpreter running pip; LOOMWIRE_BUILD_DIR names an existing build tree
(build/dev, build/release) to reuse instead, when it was configured for the same Python version.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
# setup.cfg keeps setuptools' metadata directory under build/, out of the source tree.
(ROOT / "build").mkdir(exist_ok=True)
VERSION = re.search(r"project\(loomwire VERSION ([0-9.]+)",
                    (ROOT / "CMakeLists.txt").read_text()).group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


def stage(text):
    """One line per stage of the build; pip shows them with -v (and keeps them in its log)."""
    print(f"loomwire: {text}", file=sys.stderr, flush=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = pathlib.Path(os.environ.get("LOOMWIRE_BUILD_DIR")
                                 or ROOT / "build" / "python-package").resolve()
        if not (build_dir / "CMakeCache.txt").exists():
            stage(f"configure: CMake, Release, in {build_dir}")
            subprocess.run(
                ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                 "-DLOOMWIRE_BUILD_PYTHON=ON", "-DLOOMWIRE_BUILD_TESTS=OFF",
                 "-DLOOMWIRE_BUILD_EXAMPLES=OFF", "-DLOOMWIRE_BUILD_TOOLS=OFF",
                 f"-DPython3_EXECUTABLE={sys.executable}"],
                check=True)
        else:
            stage(f"configure: reusing {build_dir}")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        stage(f"build: the library and the module with {jobs} jobs "
              "(CMAKE_BUILD_PARALLEL_LEVEL chooses)")
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "loomwire_python",
                        "-j", jobs], check=True)
        name = "_loomwire" + sysconfig.get_config_var("EXT_SUFFIX")
        built = build_dir / "python" / "loomwire" / name
        if not built.exists():
            raise RuntimeError(f"{built} was not built; is {build_dir} configured for "
                               f"Python {sys.version_info.major}.{sys.version_info.minor}?")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        stage(f"install: {name} into the wheel")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(version=VERSION, ext_modules=[CMakeExtension("loomwire._loomwire")],
      cmdclass={"build_ext": CMakeBuild})
