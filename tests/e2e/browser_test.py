#!/usr/bin/env python3
"""The short-link service as a visitor meets it, in headless Chromium.

Copies the staged run directory to a temporary folder, points it at free
ports, starts devstore and ravenhost from the copy, then drives Chromium
through chromedriver (plain WebDriver over HTTP): fills and submits the
create form, then the set form (both post to the host's HTTPS port, and the
answer must have come over HTTP/2), opens the published page and checks its
text. Screenshots of each step are kept in ARTEFACT_DIR.

Usage: browser_test.py DIST_DIR ARTEFACT_DIR
Exit 77 (skipped) when /usr/bin/chromium or /usr/bin/chromedriver is missing.
"""
import base64
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SKIP = 77
START_SECONDS = 60      # a loaded 2-core machine starts sanitized binaries slowly
STEP_SECONDS = 60       # each WebDriver step, page loads included
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"  # the W3C web element identifier

SHORT_PATH = "/e2e-hello"
SET_KEY = "set-key-e2e"
AUTH_CODE = "e2e-auth-code"
CONTENT = "<h1>你好，浏览器</h1><p id=\"note\">published through the forms</p>"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Child:
    """A child process whose output lines are collected by a reader thread."""

    def __init__(self, name, argv, **kwargs):
        self.name = name
        self.lines = queue.Queue()
        self.output = []
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True, **kwargs)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace")
            self.output.append(line)
            self.lines.put(line)
        self.lines.put(None)  # end of output

    def wait_for(self, text, seconds):
        """Blocks until a line holds text; False if the process ends or time runs out first."""
        try:
            while True:
                line = self.lines.get(timeout=seconds)
                if line is None:
                    return False
                if text in line:
                    return True
        except queue.Empty:
            return False

    def stop(self):
        """SIGTERM to the child's own process group (browser included), then SIGKILL if needed."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            except ProcessLookupError:
                pass
        return self.proc.returncode

    def text(self):
        return "".join(self.output)


class WebDriver:
    """The few W3C WebDriver commands the test needs."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=STEP_SECONDS + 30) as reply:
                return json.loads(reply.read())["value"]
        except urllib.error.HTTPError as e:
            text = e.read().decode("utf-8", "replace")
            try:
                text = json.loads(text)["value"]["message"]
            except (ValueError, KeyError, TypeError):
                pass  # not a WebDriver error body: show it whole
            raise AssertionError("%s %s: %s" % (method, path, text)) from None

    def start(self, user_data_dir):
        # The host's HTTPS has the development certificate.
        args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--ignore-certificate-errors",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--window-size=1000,800", "--user-data-dir=" + user_data_dir]
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "pageLoadStrategy": "normal",
            "timeouts": {"implicit": STEP_SECONDS * 1000, "pageLoad": STEP_SECONDS * 1000},
            "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}}
        self.session = "/session/" + self.call("POST", "/session", caps)["sessionId"]

    def quit(self):
        if self.session:
            try:
                self.call("DELETE", self.session)
            finally:
                self.session = None

    def open(self, url):
        self.call("POST", self.session + "/url", {"url": url})

    def find(self, using, value):
        """Waits (implicit time-out) until the element exists."""
        found = self.call("POST", self.session + "/element", {"using": using, "value": value})
        assert ELEMENT in found, "no element %s: %r" % (value, found)
        return found[ELEMENT]

    def css(self, selector):
        return self.find("css selector", selector)

    def type(self, selector, text):
        self.call("POST", self.session + "/element/%s/value" % self.css(selector), {"text": text})

    def click(self, selector):
        self.call("POST", self.session + "/element/%s/click" % self.css(selector), {})

    def text_of(self, element):
        return self.call("GET", self.session + "/element/%s/text" % element)

    def url(self):
        return self.call("GET", self.session + "/url")

    def script(self, source):
        return self.call("POST", self.session + "/execute/sync", {"script": source, "args": []})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("GET", self.session + "/screenshot")))


def write_ini(path, text):
    """Settings files are GBK with CR LF."""
    with open(path, "wb") as f:
        f.write(text.replace("\n", "\r\n").encode("gbk"))


def prepare_run_dir(dist, run, host_port, https_port, store):
    shutil.copytree(dist, run, symlinks=True, dirs_exist_ok=True)
    for old in ("log", "devstore-data"):
        shutil.rmtree(os.path.join(run, old), ignore_errors=True)
    os.makedirs(os.path.join(run, "log"))
    write_ini(os.path.join(run, "config.ini"),
              "[sys]\nport_http=%d\nport_https=%d\nbind_ip=127.0.0.1\npublicIp_url=\n[plugOn]\nLinkwisp=1\n"
              % (host_port, https_port))
    write_ini(os.path.join(run, "plugins", "Linkwisp", "config.ini"),
              "[sys]\nurl_root=/p\nurl_base={s}\nurl_creat={s}/form/creat\nurl_set={s}/form/set\n"
              "superPassword={code},\n[upyun]\nbucket=linkwisp\nuser=linkwisp\npassword=e2e-store-pw\n"
              "api_root={s}\npurge_root={s}\n".format(s=store, code=AUTH_CODE))


def run(dist, artefacts, work):
    os.makedirs(artefacts, exist_ok=True)
    host_port, https_port, store_port, driver_port = free_port(), free_port(), free_port(), free_port()
    # The forms post to the host's HTTPS port, which the browser reaches over HTTP/2.
    host = "https://127.0.0.1:%d" % https_port
    store = "http://127.0.0.1:%d" % store_port
    run_dir = os.path.join(work, "run")
    prepare_run_dir(dist, run_dir, host_port, https_port, store)

    children = []
    driver = WebDriver(driver_port)
    try:
        devstore = Child("devstore", [os.path.join(run_dir, "devstore"), "--config",
                                      os.path.join(run_dir, "plugins", "Linkwisp", "config.ini"),
                                      "--run-dir", run_dir, "--host-url", host])
        children.append(devstore)
        assert devstore.wait_for("devstore listening on " + store, START_SECONDS), devstore.text()

        ravenhost = Child("ravenhost", [os.path.join(run_dir, "ravenhost"), "--run-dir", run_dir,
                                        "--console", "plain"])
        children.append(ravenhost)
        assert ravenhost.wait_for("heart pack url", START_SECONDS), ravenhost.text()

        chromedriver = Child("chromedriver", [CHROMEDRIVER, "--port=%d" % driver_port])
        children.append(chromedriver)
        assert chromedriver.wait_for("started successfully", START_SECONDS), chromedriver.text()
        driver.start(os.path.join(work, "chromium-profile"))

        # The create form: short path, set-key, operation "creat", authorisation code.
        driver.open(store + "/form/creat")
        driver.type("input[name=param_url]", SHORT_PATH)
        driver.type("input[name=param_password]", SET_KEY)
        driver.type("input[name=param_authKey]", AUTH_CODE)
        driver.screenshot(os.path.join(artefacts, "1-create-form.png"))
        driver.click("button[type=submit]")
        # Waits for the answer page; the form page has an h1 of its own.
        ready = driver.find("xpath", "//h1[text()='短链接已就绪']")
        driver.screenshot(os.path.join(artefacts, "2-created.png"))
        assert driver.text_of(ready) == "短链接已就绪"
        assert SET_KEY in driver.text_of(driver.css("body")), driver.url()
        protocol = driver.script("return performance.getEntriesByType('navigation')[0].nextHopProtocol")
        assert protocol == "h2", "the answer page came over %r" % protocol

        # The set form: the content is typed with Chinese text and sent as GBK.
        driver.open(store + "/form/set")
        driver.type("input[name=param_url]", SHORT_PATH)
        driver.type("input[name=param_key]", SET_KEY)
        driver.type("textarea[name=param_content]", CONTENT)
        driver.screenshot(os.path.join(artefacts, "3-set-form.png"))
        driver.click("button[type=submit]")
        answer = driver.find("xpath", "//*[contains(text(),'提交成功')]")
        driver.screenshot(os.path.join(artefacts, "4-set-answer.png"))
        assert "提交成功" in driver.text_of(answer)

        # The published page, as the public site serves it.
        driver.open(store + "/p" + SHORT_PATH)
        heading = driver.text_of(driver.css("h1"))
        note = driver.text_of(driver.css("#note"))
        driver.screenshot(os.path.join(artefacts, "5-published-page.png"))
        assert heading == "你好，浏览器", "published heading %r" % heading
        assert note == "published through the forms", "published note %r" % note

        driver.quit()
        # The host ends cleanly on SIGTERM.
        assert ravenhost.stop() == 0, ravenhost.text()
    except BaseException:
        if driver.session:
            try:
                driver.screenshot(os.path.join(artefacts, "failure.png"))
            except Exception as e:  # the browser may be what failed
                print("no failure screenshot: %s" % e, file=sys.stderr)
        raise
    finally:
        try:
            driver.quit()
        except Exception as e:  # the browser may already be gone; the processes are ended below
            print("closing the browser session: %s" % e, file=sys.stderr)
        for child in reversed(children):
            child.stop()
        for child in children:
            with open(os.path.join(artefacts, child.name + ".log"), "w") as f:
                f.write(child.text())


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not os.access(tool, os.X_OK):
            print("skipped: %s is not installed (scripts/install-deps.sh chromium chromium-driver)" % tool)
            return SKIP
    dist, artefacts = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="raven-e2e-") as work:
        run(dist, artefacts, work)
    print("browser test passed; screenshots in %s" % artefacts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
