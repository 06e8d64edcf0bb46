#!/usr/bin/env python3
"""The Debian package on a clean Debian 12 system where no systemd runs.

A copy of a cached debootstrap root (scripts/make-test-root.sh, with the
package's dependencies) gets the first package by `dpkg -i`; the host it
installed must answer its heartbeat over HTTP and HTTPS (with the certificates
made at install) when run from /opt/ravenhost as the ravenhost user. The
operator then edits config.ini; the second package (higher version) must keep
every operator file as it was and still serve, this time with the host started
by its watchdog. `dpkg -r` must keep them too,
and `dpkg --purge` must leave the system as it was before the install.

Beside the first host, ravenhost-dev goes in: a project written by
`ravenhost-plugin new`, in C and in C++, must build there against it with
CMake, pass its own test, and answer through the installed host.

Usage: deb_package_test.py PACKAGE_DIR SOURCE_DIR
PACKAGE_DIR holds ravenhost-1.deb, ravenhost-2.deb and ravenhost-dev-1.deb
(build_test_packages.sh).
The cached root lives in RAVEN_TEST_ROOT_CACHE (/var/cache/ravenhost-test/bookworm).
Exit 77 (skipped) when not run as root.
"""
import hashlib
import os
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
RUN_DIR = "/opt/ravenhost"
CACHE = os.environ.get("RAVEN_TEST_ROOT_CACHE", "/var/cache/ravenhost-test/bookworm")
OPERATOR_FILES = ["config.ini", "plugins/Linkwisp/config.ini", "plugins/Linkwisp/data.db",
                  "ssl-cert/ca.crt", "ssl-cert/server.cer", "ssl-cert/server.key",
                  "ssl-cert/ca2.crt", "ssl-cert/server2.cer", "ssl-cert/server2.key"]
PROGRAMS = ["ravenhost", "ravenwatch", "devstore", "plugins/Linkwisp.so"]
# What dpkg writes as root inside the run directory: the service user may
# neither rename nor replace any of it.
ROOTS_ENTRIES = PROGRAMS + ["linkwisp-migrate", "plugins"]
# The folders the services write: theirs.
SERVICE_FOLDERS = ["log", "plugins/Linkwisp", "plugins/Linkwisp/log"]
UNITS = ["ravenhost.service", "ravenwatch.service"]
# The largest drain_seconds the host takes.
MOST_DRAIN_SECONDS = 3600
# The sandbox of both units: directive, value.
SANDBOX = [
    ("NoNewPrivileges", "yes"), ("PrivateTmp", "yes"), ("PrivateDevices", "yes"),
    ("ProtectSystem", "strict"), ("ReadWritePaths", RUN_DIR), ("ProtectHome", "yes"),
    ("ProtectKernelTunables", "yes"), ("ProtectKernelModules", "yes"), ("ProtectKernelLogs", "yes"),
    ("ProtectControlGroups", "yes"), ("RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6"),
    ("RestrictSUIDSGID", "yes"), ("LockPersonality", "yes"),
    # Nothing but the low ports (80 and 443 are the host's defaults).
    ("CapabilityBoundingSet", "CAP_NET_BIND_SERVICE"), ("AmbientCapabilities", "CAP_NET_BIND_SERVICE"),
]
MAN_PAGES = ["ravenhost.1.gz", "ravenwatch.1.gz", "devstore.1.gz", "linkwisp-migrate.1.gz"]
# Files that record the package's history by design rather than hold it.
HISTORY = {"var/log/dpkg.log", "var/log/alternatives.log", "etc/passwd-", "etc/group-",
           "etc/shadow-", "etc/gshadow-"}
# The projects `ravenhost-plugin new` writes in the test: name, language.
NEW_PLUGINS = [("HelloC", "--c"), ("HelloCpp", "--cpp")]
BUILD_SECONDS = 600     # cmake, a compile and ctest on a loaded 2-core machine
ROOT_SECONDS = 900      # debootstrap and apt on a cold cache
DPKG_SECONDS = 300
START_SECONDS = 90      # a loaded 2-core machine starts sanitized binaries slowly
STOP_SECONDS = 30


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def run(argv, timeout, **kwargs):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, **kwargs)


class TestRoot:
    """A throw-away copy of the cached root with /proc mounted. Leaving it
    kills what still runs inside, unmounts /proc and deletes the copy."""

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix="ravenhost-deb-test.", dir="/var/tmp")
        self.root = os.path.join(self.work, "root")
        self.proc = os.path.join(self.root, "proc")
        try:
            subprocess.run(["cp", "-a", CACHE, self.root], check=True, timeout=300)
            subprocess.run(["mount", "-t", "proc", "proc", self.proc], check=True, timeout=30)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        self.kill_inside()
        if os.path.ismount(self.proc):
            subprocess.run(["umount", self.proc], timeout=30)
        if os.path.ismount(self.proc):
            subprocess.run(["umount", "-l", self.proc], timeout=30)
        # Never delete through a mount point.
        if not os.path.ismount(self.proc):
            subprocess.run(["rm", "-rf", "--one-file-system", self.work], timeout=300)
        else:
            print(f"left {self.work}: {self.proc} is still mounted", file=sys.stderr)
        return False

    def inside(self):
        """Ids of the processes whose root is this one."""
        found = []
        for pid in os.listdir("/proc"):
            try:
                if pid.isdigit() and os.readlink(f"/proc/{pid}/root") == self.root:
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def stop_inside(self):
        """SIGTERM to every process inside; fails unless all are gone in time."""
        for pid in self.inside():
            os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + STOP_SECONDS
        while self.inside() and time.monotonic() < deadline:
            time.sleep(0.1)
        expect(not self.inside(), "processes inside the root outlived SIGTERM")

    def kill_inside(self):
        for pid in self.inside():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def chroot(self, argv, timeout=DPKG_SECONDS):
        return run(["chroot", self.root, *argv], timeout)

    def dpkg(self, *args):
        # Standard input is /dev/null: a question (a conffile prompt) fails the step.
        done = self.chroot(["dpkg", *args])
        expect(done.returncode == 0, f"dpkg {' '.join(args)} failed:\n{done.stdout}{done.stderr}")
        return done

    def user_ids(self):
        """(uid, gid) of ravenhost inside, or None."""
        done = self.chroot(["getent", "passwd", "ravenhost"], timeout=30)
        if done.returncode != 0:
            return None
        fields = done.stdout.strip().split(":")
        return int(fields[2]), int(fields[3])

    def snapshot(self):
        """Every path but /proc, /run and /tmp (mounts at run time) and dpkg's
        own records, and the user tables."""
        names = set()
        for top, dirs, files in os.walk(self.root):
            rel = os.path.relpath(top, self.root)
            dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(rel, d))
                       not in ("proc", "run", "tmp", "var/lib/dpkg")]
            for name in dirs + files:
                names.add(os.path.normpath(os.path.join(rel, name)))
        tables = {}
        for table in ("etc/passwd", "etc/group", "etc/shadow", "etc/gshadow"):
            if os.path.exists(self.path(table)):
                with open(self.path(table)) as f:
                    tables[table] = f.read()
        return names - HISTORY, tables


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def package_depends(deb):
    field = run(["dpkg-deb", "-f", deb, "Depends"], 30).stdout
    return [re.sub(r"\(.*?\)", "", alt.split("|")[0]).strip() for alt in field.split(",") if alt.strip()]


def check_installed(root, version):
    done = root.chroot(["dpkg-query", "-W", "-f=${Status} ${Version}", "ravenhost"], timeout=30)
    expect(done.stdout == f"install ok installed {version}", f"dpkg reports {done.stdout!r}")
    ids = root.user_ids()
    expect(ids is not None, "no ravenhost user")
    expect(ids[0] < 1000, f"ravenhost is not a system user (uid {ids[0]})")
    for rel in PROGRAMS:
        st = os.stat(root.path(f"{RUN_DIR}/{rel}"))
        expect(st.st_uid == 0 and st.st_mode & 0o022 == 0, f"{rel} is not root's alone")
    for rel in OPERATOR_FILES + SERVICE_FOLDERS:
        st = os.lstat(root.path(f"{RUN_DIR}/{rel}"))
        expect((st.st_uid, st.st_gid) == ids, f"{RUN_DIR}/{rel} is not ravenhost's")
    # The run directory is root's; the services' group may add to it, the
    # sticky bit keeps root's entries root's.
    st = os.lstat(root.path(RUN_DIR))
    expect((st.st_uid, st.st_gid, st.st_mode & 0o7777) == (0, ids[1], 0o1775),
           f"{RUN_DIR} is uid {st.st_uid} gid {st.st_gid} mode {st.st_mode & 0o7777:o}, not root:ravenhost 1775")
    for rel in ROOTS_ENTRIES:
        st = os.lstat(root.path(f"{RUN_DIR}/{rel}"))
        expect(st.st_uid == 0 and st.st_mode & 0o022 == 0 and not stat.S_ISLNK(st.st_mode),
               f"{rel} is not root's alone")
    check_service_user_cannot_move(root)
    for rel in ["config.ini", "plugins/Linkwisp/config.ini", "plugins/Linkwisp/data.db",
                "ssl-cert/server.key", "ssl-cert/server2.key"]:
        mode = os.stat(root.path(f"{RUN_DIR}/{rel}")).st_mode & 0o777
        expect(mode == 0o600, f"{rel} has mode {mode:o}, not 600")
    for unit in UNITS:
        with open(root.path(f"/usr/lib/systemd/system/{unit}")) as f:
            text = f.read()
        expect(f"ExecStart={RUN_DIR}/" in text and f"WorkingDirectory={RUN_DIR}" in text,
               f"{unit} does not run from {RUN_DIR}")
        settings = unit_settings(text)
        for key, value in SANDBOX:
            expect(settings.get(key) == [value], f"{unit} has {key}={settings.get(key)}, not {value}")
        stop = settings.get("TimeoutStopSec", ["30"])
        expect(len(stop) == 1 and stop[0].isdigit() and int(stop[0]) > MOST_DRAIN_SECONDS,
               f"{unit} has TimeoutStopSec={stop}: a stop may be killed while the host still drains")
        report_exposure(root, unit)
    for page in MAN_PAGES:
        expect(os.path.isfile(root.path(f"/usr/share/man/man1/{page}")), f"no man page {page}")
    check_renewal_hook(root)


def check_renewal_hook(root):
    """The certbot deploy hook is a conffile that reloads through the unit,
    and where the unit does not run (no systemd in the test root) it ends
    well and does nothing."""
    hook = "/etc/letsencrypt/renewal-hooks/deploy/ravenhost"
    st = os.stat(root.path(hook))
    expect(st.st_uid == 0 and st.st_mode & 0o777 == 0o755, f"{hook} has mode {st.st_mode & 0o777:o}, not 755")
    with open(root.path("/var/lib/dpkg/info/ravenhost.conffiles")) as f:
        expect(hook in f.read().split(), f"{hook} is not a conffile")
    with open(root.path("/usr/lib/systemd/system/ravenhost.service")) as f:
        reload = unit_settings(f.read()).get("ExecReload")
    expect(reload == ["/bin/kill -USR1 $MAINPID"], f"ravenhost.service has ExecReload={reload}")
    done = root.chroot(["/bin/sh", hook])
    expect(done.returncode == 0 and not done.stderr, f"{hook} without a running unit:\n{done.stdout}{done.stderr}")


def unit_settings(text):
    """Every value of each key of a unit file, in order."""
    settings = {}
    for line in text.splitlines():
        line = line.strip()
        if line and line[0] not in "#;[" and "=" in line:
            key, value = line.split("=", 1)
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def report_exposure(root, unit):
    """systemd-analyze's exposure score of the installed unit, when this
    system has it (printed: a measure for the operator, not a verdict)."""
    if shutil.which("systemd-analyze") is None:
        return
    done = run(["systemd-analyze", "security", "--offline=yes", f"--root={root.root}", unit], 60)
    lines = [line for line in done.stdout.splitlines() if "Overall exposure level" in line]
    print(lines[-1] if lines else f"systemd-analyze security {unit}: {done.stderr.strip()}")


def as_service_user(root, script):
    return run(["chroot", "--userspec=ravenhost:ravenhost", root.root, "/bin/sh", "-c", script], 30)


def check_service_user_cannot_move(root):
    """The service user can neither rename root's entries of the run directory
    nor put a link of its own in their place."""
    for rel in ROOTS_ENTRIES:
        path = f"{RUN_DIR}/{rel}"
        done = as_service_user(root, f"mv '{path}' '{path}.moved'")
        expect(done.returncode != 0, f"the service user renamed {rel}")
        expect(not os.path.lexists(root.path(f"{path}.moved")), f"{rel}.moved exists")
        as_service_user(root, f"ln -sfn /var/tmp '{path}'")
        st = os.lstat(root.path(path))
        expect(st.st_uid == 0 and not stat.S_ISLNK(st.st_mode), f"the service user replaced {rel} by a link")
    # What the services still do in the run directory itself.
    for name, script in [
            ("the watchdog's temp.sh",
             f"cd {RUN_DIR} && printf 'rm -f temp.sh' >temp.sh && sh temp.sh && ! test -e temp.sh"),
            ("settings replaced by rename",
             f"cd {RUN_DIR} && cp -p config.ini .config.ini.new && mv .config.ini.new config.ini")]:
        done = as_service_user(root, script)
        expect(done.returncode == 0, f"the service user cannot write {name}: {done.stderr}")


def swap_plugins_for_link(root):
    """The service user's attempt to aim root's writes of the next package at a
    folder of its choice: plugins/ moved away and a link left in its place."""
    aim = root.path("/var/lib/ravenhost-aim")
    os.makedirs(aim, mode=0o700)
    as_service_user(root, f"mv {RUN_DIR}/plugins {RUN_DIR}/plugins.away && "
                          f"ln -s /var/lib/ravenhost-aim {RUN_DIR}/plugins")
    return aim


def edit_settings(root, http_port, https_port):
    """The operator's edit: own ports, loopback, and a note of their own."""
    path = root.path(f"{RUN_DIR}/config.ini")
    with open(path, "rb") as f:
        text = f.read()
    for key, value in ((b"port_http", http_port), (b"port_https", https_port), (b"bind_ip", "127.0.0.1")):
        text, count = re.subn(rb"(?m)^" + key + rb"=[^\r\n]*", key + b"=" + str(value).encode(), text)
        expect(count == 1, f"config.ini has no {key.decode()} line")
    text += b"; edited by the operator\r\n"
    with open(path, "wb") as f:
        f.write(text)


def heartbeat(url, context):
    try:
        with urllib.request.urlopen(url, timeout=5, context=context) as answer:
            return answer.status, answer.read()
    except OSError:
        return None


def serve_heartbeat(root, http_port, https_port, watchdog=False):
    """Runs the installed host as ravenhost, alone or started by its watchdog
    (as ravenwatch.service does), until both listeners answer the heartbeat
    (HTTPS checked against the CA made at install), then stops it."""
    context = ssl.create_default_context(cafile=root.path(f"{RUN_DIR}/ssl-cert/ca.crt"))
    logs_before = set(os.listdir(root.path(f"{RUN_DIR}/log")))
    program = ["ravenwatch", "--interval", "1"] if watchdog else ["ravenhost"]
    out = open(os.path.join(root.work, f"{program[0]}.out"), "w+")
    started = subprocess.Popen(["chroot", "--userspec=ravenhost:ravenhost", root.root, f"{RUN_DIR}/{program[0]}",
                                "--run-dir", RUN_DIR, "--console", "plain", *program[1:]],
                               stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    try:
        urls = [f"http://127.0.0.1:{http_port}/api/this/heart", f"https://127.0.0.1:{https_port}/api/this/heart"]
        answers = {}
        deadline = time.monotonic() + START_SECONDS
        while len(answers) < 2 and started.poll() is None and time.monotonic() < deadline:
            for url in urls:
                if url not in answers and (got := heartbeat(url, context)) is not None:
                    answers[url] = got
            time.sleep(0.2)
        for url in urls:
            expect(answers.get(url) == (200, b"1\x00"), f"{url} answered {answers.get(url)}")
        started.send_signal(signal.SIGTERM)
        expect(started.wait(timeout=STOP_SECONDS) == 0, f"{program[0]} ended with {started.returncode}")
        # The host a watchdog started outlives it, as under the unit until it stops.
        root.stop_inside()
        out.seek(0)
        expect("warning" not in out.read(), f"{program[0]} warned")
    except Failure:
        out.seek(0)
        print(out.read()[-4000:], file=sys.stderr)
        raise
    finally:
        if started.poll() is None:
            started.kill()
            started.wait(timeout=STOP_SECONDS)
        out.close()
    ids = root.user_ids()
    new_logs = set(os.listdir(root.path(f"{RUN_DIR}/log"))) - logs_before
    expect(new_logs, "the host wrote no log file")
    if watchdog:
        expect("ravenhost-console.txt" in new_logs, "the watchdog's host wrote no console file")
    for name in new_logs:
        expect(os.stat(root.path(f"{RUN_DIR}/log/{name}")).st_uid == ids[0], f"log/{name} is not ravenhost's")


def build_new_plugins(root):
    """Each project of NEW_PLUGINS written, built and tested inside the root
    with nothing but the two packages; returns the built NAME.so paths."""
    built = []
    for name, lang in NEW_PLUGINS:
        script = (f"set -e; mkdir -p /tmp/authors && cd /tmp/authors && ravenhost-plugin new {name} {lang} && "
                  f"cd {name} && cmake -B build && cmake --build build && ctest --test-dir build --output-on-failure")
        done = root.chroot(["/bin/sh", "-c", script], timeout=BUILD_SECONDS)
        expect(done.returncode == 0, f"the project {name} ({lang}) did not build and pass:\n"
                                     f"{done.stdout[-4000:]}{done.stderr[-4000:]}")
        so = f"/tmp/authors/{name}/build/{name}.so"
        expect(os.path.isfile(root.path(so)), f"no {so}")
        built.append(so)
    return built


def serve_new_plugins(root, http_port, built):
    """The installed host, with the new plug-ins in its plugins/ folder and
    its plugOn section, answers through each; then both are taken out again."""
    settings = root.path(f"{RUN_DIR}/config.ini")
    with open(settings, "rb") as f:
        kept = f.read()
    names = [name for name, _ in NEW_PLUGINS]
    try:
        for so in built:
            shutil.copy(root.path(so), root.path(f"{RUN_DIR}/plugins/"))
        entries = b"".join(f"{name}=1\r\n".encode() for name in names)
        expect(b"[plugOn]\r\n" in kept, "config.ini has no plugOn section")
        with open(settings, "wb") as f:
            f.write(kept.replace(b"[plugOn]\r\n", b"[plugOn]\r\n" + entries, 1))
        out = open(os.path.join(root.work, "plugins.out"), "w+")
        started = subprocess.Popen(["chroot", "--userspec=ravenhost:ravenhost", root.root, f"{RUN_DIR}/ravenhost",
                                    "--run-dir", RUN_DIR, "--console", "plain"],
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            for name in names:
                url = f"http://127.0.0.1:{http_port}/{name.lower()}/hello"
                got = None
                deadline = time.monotonic() + START_SECONDS
                while got is None and started.poll() is None and time.monotonic() < deadline:
                    got = heartbeat(url, None)
                    time.sleep(0.2)
                expect(got == (200, f"hello from {name}".encode()), f"{url} answered {got}")
            started.send_signal(signal.SIGTERM)
            expect(started.wait(timeout=STOP_SECONDS) == 0, f"ravenhost ended with {started.returncode}")
        except Failure:
            out.seek(0)
            print(out.read()[-4000:], file=sys.stderr)
            raise
        finally:
            if started.poll() is None:
                started.kill()
                started.wait(timeout=STOP_SECONDS)
            out.close()
    finally:
        with open(settings, "wb") as f:
            f.write(kept)
        for name in names:
            if os.path.exists(root.path(f"{RUN_DIR}/plugins/{name}.so")):
                os.remove(root.path(f"{RUN_DIR}/plugins/{name}.so"))
        shutil.rmtree(root.path("/tmp/authors"), ignore_errors=True)


def operator_digests(root):
    return {rel: digest(root.path(f"{RUN_DIR}/{rel}")) for rel in OPERATOR_FILES}


def main():
    if os.geteuid() != 0:
        print("SKIPPED: the package test needs root (debootstrap, dpkg and chroot in a "
              "throw-away root); CI runs as root")
        return SKIP
    package_dir, source_dir = sys.argv[1], sys.argv[2]
    debs = [os.path.join(package_dir, f"ravenhost-{n}.deb") for n in (1, 2)]
    dev_deb = os.path.join(package_dir, "ravenhost-dev-1.deb")
    versions = [run(["dpkg-deb", "-f", deb, "Version"], 30).stdout.strip() for deb in debs]
    expect(run(["dpkg-deb", "-f", dev_deb, "Version"], 30).stdout.strip() == versions[0],
           "ravenhost-dev does not carry the host's version")

    prepared = run([os.path.join(source_dir, "scripts/make-test-root.sh"), CACHE,
                    *package_depends(debs[0]), *package_depends(dev_deb)], ROOT_SECONDS)
    if prepared.returncode != 0:
        print(prepared.stdout, prepared.stderr, file=sys.stderr)
        raise Failure("could not prepare the clean root")

    with TestRoot() as root:
        expect(not os.path.isdir(root.path("/run/systemd/system")), "systemd seems to run in the root")
        before = root.snapshot()
        for n, deb in enumerate(debs, 1):
            shutil.copy(deb, root.path(f"/tmp/ravenhost-{n}.deb"))

        root.dpkg("-i", "/tmp/ravenhost-1.deb")
        check_installed(root, versions[0])
        http_port = free_port()
        while (https_port := free_port()) == http_port:
            pass
        edit_settings(root, http_port, https_port)
        serve_heartbeat(root, http_port, https_port)
        print(f"installed {versions[0]}: heartbeat served from {RUN_DIR}")

        shutil.copy(dev_deb, root.path("/tmp/ravenhost-dev-1.deb"))
        root.dpkg("-i", "/tmp/ravenhost-dev-1.deb")
        os.remove(root.path("/tmp/ravenhost-dev-1.deb"))
        serve_new_plugins(root, http_port, build_new_plugins(root))
        root.dpkg("--purge", "ravenhost-dev")
        print("ravenhost-dev beside it: new C and C++ plug-ins built, tested and served")

        kept = operator_digests(root)
        aim = swap_plugins_for_link(root)
        root.dpkg("-i", "/tmp/ravenhost-2.deb")
        expect(os.listdir(aim) == [], f"the upgrade wrote {os.listdir(aim)} through a link the service user made")
        os.rmdir(aim)
        check_installed(root, versions[1])
        expect(operator_digests(root) == kept, "the upgrade changed an operator file")
        serve_heartbeat(root, http_port, https_port, watchdog=True)
        print(f"upgraded to {versions[1]}: operator files kept, heartbeat served under the watchdog")

        root.dpkg("-r", "ravenhost")
        for rel in PROGRAMS:
            expect(not os.path.exists(root.path(f"{RUN_DIR}/{rel}")), f"{rel} survived the removal")
        for rel in OPERATOR_FILES:
            expect(os.path.isfile(root.path(f"{RUN_DIR}/{rel}")), f"the removal took {rel}")
        expect(operator_digests(root) == kept, "the removal changed an operator file")
        print("removed: operator files kept")

        root.dpkg("--purge", "ravenhost")
        os.remove(root.path("/tmp/ravenhost-1.deb"))
        os.remove(root.path("/tmp/ravenhost-2.deb"))
        after = root.snapshot()
        left = sorted(after[0] - before[0])
        gone = sorted(before[0] - after[0])
        expect(not left and not gone, f"the purge left {left[:20]} and took {gone[:20]}")
        for table, text in before[1].items():
            expect(after[1].get(table) == text, f"the purge left /{table} changed")
        print("purged: nothing left behind")
    return 0


if __name__ == "__main__":
    # A stop from outside still unmounts /proc and deletes the copy.
    for stop in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(stop, lambda number, frame: sys.exit(1))
    try:
        sys.exit(main())
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
