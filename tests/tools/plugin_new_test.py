#!/usr/bin/env python3
"""`ravenhost-plugin new` against the dev package installed into a prefix of
its own (`cmake --install BUILD --component dev`): the names and places it
refuses, and the C and C++ projects it writes building with CMake and passing
their own test; a project whose plug-in answers wrongly fails that test.

Usage: plugin_new_test.py BUILD_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

# name, extra argument, exit status (nothing may be written)
REFUSALS = [
    ("../evil", None, 2),
    ("a;b", None, 2),
    ("1abc", None, 2),
    ("", None, 2),
    ("x" * 65, None, 2),
    ("Ok", "--rust", 2),
]
STEPS = [["cmake", "-B", "build"], ["cmake", "--build", "build"], ["ctest", "--test-dir", "build", "--output-on-failure"]]


def run(argv, cwd, env):
    return subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=600)


def build(project, env):
    for step in STEPS:
        done = run(step, project, env)
        if done.returncode != 0:
            return f"{' '.join(step)}: {done.stdout[-3000:]}{done.stderr[-3000:]}"
    return None


def main():
    build_dir = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="plugin-new.") as work:
        prefix = os.path.join(work, "prefix")
        done = subprocess.run(["cmake", "--install", build_dir, "--component", "dev", "--prefix", prefix],
                              capture_output=True, text=True)
        if done.returncode != 0:
            print(done.stdout, done.stderr)
            return 1
        env = dict(os.environ, PATH=f"{prefix}/usr/bin:{os.environ['PATH']}", CMAKE_PREFIX_PATH=f"{prefix}/usr")
        env.pop("CMAKE_GENERATOR", None)
        authors = os.path.join(work, "authors")
        os.mkdir(authors)

        for name, extra, status in REFUSALS:
            done = run(["ravenhost-plugin", "new", name] + ([extra] if extra else []), authors, env)
            if done.returncode != status or os.listdir(authors):
                failures.append(f"new {name!r} {extra}: status {done.returncode}, left {os.listdir(authors)}")

        for name, lang in [("HelloC", "--c"), ("HelloCpp", "--cpp")]:
            done = run(["ravenhost-plugin", "new", name, lang], authors, env)
            if done.returncode != 0:
                failures.append(f"new {name} {lang}: {done.stderr}")
                continue
            project = os.path.join(authors, name)
            if (error := build(project, env)) is not None:
                failures.append(f"{name}: {error}")
            # The host looks for plugins/NAME.so: no "lib" prefix.
            if not os.path.isfile(os.path.join(project, "build", name + ".so")):
                failures.append(f"{name}: no build/{name}.so")
            # An existing directory is refused and left as it was.
            before = sorted(os.listdir(project))
            done = run(["ravenhost-plugin", "new", name, lang], authors, env)
            if done.returncode != 1 or sorted(os.listdir(project)) != before:
                failures.append(f"new {name} over an existing project: status {done.returncode}")

            # The project's own test sees a plug-in that answers 500.
            source = os.path.join(project, name + (".c" if lang == "--c" else ".cpp"))
            with open(source) as f:
                text = f.read()
            broken = text.replace("200", "500")
            if broken == text:
                failures.append(f"{name}: no 200 in the source to break")
                continue
            with open(source, "w") as f:
                f.write(broken)
            if build(project, env) is None:
                failures.append(f"{name}: its test passed with a plug-in answering 500")
        shutil.rmtree(authors)
    for failure in failures:
        print(f"FAILED: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
