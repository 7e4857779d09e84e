"""The package's build step beside pyproject.toml: kez/_facts.py, the facts
of kez.h (status codes, waits, limits, debug words), written into the build
from the header of the source tree (../include/kez.h), of KEZ_H, or of the
system, by the package's own reader (kez/_header.py)."""
import importlib.util
import os

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


def header_reader():
    found = importlib.util.spec_from_file_location("kez_header", os.path.join(HERE, "kez", "_header.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class BuildWithFacts(build_py):
    def run(self):
        super().run()
        reader = header_reader()
        paths = [os.environ.get("KEZ_H", "")] + reader.candidates()
        header = next((p for p in paths if p and os.path.exists(p)), None)
        if header is None:
            # The package then reads the system's kez.h when it is imported.
            self.warn("kez.h not found (set KEZ_H): kez/_facts.py not written")
            return
        with open(header, encoding="utf-8") as f:
            source = reader.render(f.read())
        with open(os.path.join(self.build_lib, "kez", "_facts.py"), "w", encoding="utf-8") as f:
            f.write(source)


setup(cmdclass={"build_py": BuildWithFacts})
