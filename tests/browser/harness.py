"""What the web remote's outside tests share: simulated units, `oru serve` on a free loopback port (plain
or HTTPS), a headless Chromium, and a private network namespace to run in.

A test program calls main(doc, run): it checks its arguments (ORU SIMULATOR ARTEFACT_DIR), exits 77
(skipped) when a tool it needs is missing, and as root runs itself again in a network namespace that
has only loopback.
"""
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

SKIPPED = 77
CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import WebDriverException
except ImportError:
    webdriver = None

    class WebDriverException(Exception):
        pass


class Paths:
    """The programs under test and where screenshots and reports go; set by main()."""
    oru = None
    simulator = None
    artefacts = None


def mac_of(address):
    # The simulator's default MAC: 02:00 and the four octets of the address.
    return "02:00:" + ":".join(f"{int(octet):02x}" for octet in address.split("."))


def wait_until(condition, what, timeout=15.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except WebDriverException:
            value = None  # an element not there yet, or replaced while it was read
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def oru_environment():
    return dict(os.environ, ORU_NO_LOCAL_NETWORKS="1")


def unverified_tls():
    """A client context for the test's self-signed certificate."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def make_certificate(folder):
    """A throw-away self-signed certificate for 127.0.0.1: (certificate file, key file)."""
    certificate = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", certificate,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return certificate, key


class Simulator:
    """oru-unit-sim with the given arguments; keeps every state command the units accept."""

    def __init__(self, arguments):
        self.process = subprocess.Popen([Paths.simulator, *arguments], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.lock = threading.Lock()
        self.states = []  # (mac, mutes, attenuation code) of each state command, in order
        self.ready = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.ready.wait(15):
            raise RuntimeError("the simulator did not get ready")

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("kind") == "ready":
                self.ready.set()
            elif event.get("kind") == "message" and "mutes" in event and "attenuation" in event:
                with self.lock:
                    self.states.append((event.get("unit"), event["mutes"], event["attenuation"]))

    def states_for(self, mac):
        with self.lock:
            return [(mutes, attenuation) for unit, mutes, attenuation in self.states if unit == mac]

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Server:
    """`oru serve` on a free loopback port scanning `targets`; HTTPS with `tls` = (certificate, key).
    restart() starts it again on the same port."""

    def __init__(self, show_path, targets, auth_file=None, tls=None):
        self.port = free_port()
        self.scheme = "https" if tls else "http"
        self.base = f"{self.scheme}://127.0.0.1:{self.port}"
        self.show_path = show_path
        self.targets = targets
        self.auth_file = auth_file
        self.tls = tls
        self.log_path = os.path.join(os.path.dirname(show_path), f"serve-{self.port}.log")
        self.process = None
        self.start()

    def start(self):
        arguments = [Paths.oru, "serve", "--listen", f"127.0.0.1:{self.port}", "--show", self.show_path]
        if self.auth_file:
            arguments += ["--auth-file", self.auth_file]
        if self.tls:
            arguments += ["--tls-cert", self.tls[0], "--tls-key", self.tls[1]]
        arguments += self.targets
        with open(self.log_path, "a") as log:
            self.process = subprocess.Popen(arguments, stdout=log, stderr=log, env=oru_environment())
        wait_until(self._answers, f"oru serve to listen on port {self.port} (log: {self.log_path})")

    def _answers(self):
        if self.process.poll() is not None:
            raise AssertionError(f"oru serve ended with {self.process.returncode}: {self.log()}")
        try:
            with urllib.request.urlopen(self.base + "/login", timeout=2, context=self._client_tls()):
                return True
        except urllib.error.HTTPError:
            return True
        except OSError:
            return False

    def _client_tls(self):
        return unverified_tls() if self.tls else None

    def log(self):
        with open(self.log_path) as log:
            return log.read()[-4000:]

    def stop(self):
        """Ends the server as Ctrl-C would; it must exit with 0 (a sanitiser's report fails it)."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError(f"oru serve did not end on SIGTERM: {self.log()}")
            if self.process.returncode != 0:
                raise AssertionError(f"oru serve ended with {self.process.returncode}: {self.log()}")

    def request(self, method, path, body=None, cookie=None):
        """(status, parsed body) of one request, sent as a same-origin page would."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        request.add_header("Origin", self.base)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if cookie:
            request.add_header("Cookie", cookie)
        try:
            with urllib.request.urlopen(request, timeout=10, context=self._client_tls()) as response:
                text = response.read().decode()
                return response.status, json.loads(text) if text else None
        except urllib.error.HTTPError as error:
            text = error.read().decode()
            try:
                return error.code, json.loads(text)
            except ValueError:
                return error.code, text

    def session_cookie(self, passphrase):
        """The Cookie header of a session, logged in through the login form."""
        if self.tls:
            connection = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10, context=unverified_tls())
        else:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            body = urllib.parse.urlencode({"passphrase": passphrase})
            connection.request("POST", "/login", body, {"Content-Type": "application/x-www-form-urlencoded",
                                                        "Origin": self.base})
            response = connection.getresponse()
            response.read()
            cookie = response.getheader("Set-Cookie") or ""
            if response.status != 303 or not cookie.startswith("oru_session="):
                raise AssertionError(f"login answered {response.status} with cookie {cookie!r}")
            return cookie.split(";")[0]
        finally:
            connection.close()

    def wait_for_reports(self, count, cookie=None, timeout=20):
        """Until `count` units are linked and have reported their state."""
        def reported():
            status, units = self.request("GET", "/api/units", cookie=cookie)
            return status == 200 and len(units) == count and all(
                unit.get("connected") and "mutes" in unit for unit in units)
        wait_until(reported, f"{count} units to link and report", timeout=timeout)


def new_browser(width=1280, height=800):
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                     "--disable-default-apps", "--metrics-recording-only", "--disable-breakpad",
                     "--ignore-certificate-errors", f"--window-size={width},{height}"):
        options.add_argument(argument)
    options.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="oru-chromium-"))
    options.binary_location = CHROMIUM
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    browser = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    browser.set_window_size(width, height)
    return browser


def run_in_private_namespace():
    """As root, runs this program again in a network namespace that has only loopback."""
    if os.environ.get("ORU_BROWSER_TEST_INSIDE") == "1" or os.geteuid() != 0:
        return None
    script = 'ip link set lo up && exec "$@"'
    env = dict(os.environ, ORU_BROWSER_TEST_INSIDE="1")
    return subprocess.call(["unshare", "--net", "bash", "-c", script, "inside", sys.executable, *sys.argv], env=env)


def main(doc, run, needs_browser=True, needs=()):
    """Checks the arguments and the tools (`needs`: programs on PATH), then run(remaining arguments)
    in a private network namespace; returns the exit code."""
    if len(sys.argv) < 4:
        print(doc)
        return 2
    if needs_browser and (webdriver is None or CHROMIUM is None or not os.path.exists(CHROMEDRIVER)):
        print("skipped: chromium, chromium-driver and python3-selenium are needed (scripts/deps installs them)")
        return SKIPPED
    missing = [program for program in needs if shutil.which(program) is None]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed (scripts/deps installs it)")
        return SKIPPED
    code = run_in_private_namespace()
    if code is not None:
        return code
    Paths.oru, Paths.simulator, Paths.artefacts = sys.argv[1:4]
    os.makedirs(Paths.artefacts, exist_ok=True)
    return run(sys.argv[4:])
