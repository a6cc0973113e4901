#!/usr/bin/python3
"""The web remote of `oru serve` in a real browser (headless Chromium) against simulated units.

    web_remote_test.py ORU SIMULATOR ARTEFACT_DIR [unittest arguments]

Starts oru-unit-sim with three units on 127.77.0.x, `oru serve` on a free loopback port with a show file,
and drives the page: every unit shown, a mute click that reaches the unit and shows in a second browser,
a snapshot recall, a viewer who can change nothing, the offline banner and the resynchronisation after
the server comes back, and a phone-sized window that still reaches every control. Screenshots go to
ARTEFACT_DIR. Exits with 77 (skipped) when Chromium, its driver or Selenium is not installed.

As root it runs itself in a private network namespace that has only loopback.
"""
import http.client
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

SKIPPED = 77
CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.common.exceptions import WebDriverException
except ImportError:
    webdriver = None

ORU = SIMULATOR = ARTEFACTS = None

# Three units: a 16-channel one, a 24-channel one asking for an update, and another 16-channel one.
UNITS = [
    {"address": "127.77.0.9", "type": 2, "name": "Stage Left"},
    {"address": "127.77.0.21", "type": 4, "name": "Monitor World", "update": True},
    {"address": "127.77.0.10", "type": 2, "name": "Booth"},
]


def mac_of(address):
    # The simulator's default MAC: 02:00 and the four octets of the address.
    return "02:00:" + ":".join(f"{int(octet):02x}" for octet in address.split("."))


STAGE_LEFT = mac_of("127.77.0.9")
MONITOR_WORLD = mac_of("127.77.0.21")
BOOTH = mac_of("127.77.0.10")
OPERATOR_PASSPHRASE = "correct horse operator"
VIEWER_PASSPHRASE = "quiet mouse viewer"


def show_document():
    units = {}
    for unit in UNITS:
        channels = 16 if unit["type"] == 2 else 24
        units[mac_of(unit["address"])] = {"label": unit["name"], "deviceType": unit["type"],
                                           "channels": channels, "address": unit["address"], "note": ""}
    return {
        "format": 1,
        "units": units,
        "groups": {"Subs": {"members": [{"unit": BOOTH, "channels": "1-4"}], "note": "front fills"}},
        "snapshots": {"Quiet": {"taken": "2026-12-16T03:10:00.123Z", "note": "between acts",
                                "units": {STAGE_LEFT: {"muted": [1, 2], "attenuationCode": 40}}}},
        "active": "",
    }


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


class Simulator:
    """oru-unit-sim with the test's units; keeps every state command the units accept."""

    def __init__(self):
        arguments = [SIMULATOR]
        for unit in UNITS:
            arguments += ["--unit", unit["address"], "--type", str(unit["type"]), "--name", unit["name"]]
            if unit.get("update"):
                arguments.append("--update-required")
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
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
    """`oru serve` on a free loopback port; started again on the same port by restart()."""

    def __init__(self, show_path, auth_file=None):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.show_path = show_path
        self.auth_file = auth_file
        self.log_path = os.path.join(os.path.dirname(show_path), f"serve-{self.port}.log")
        self.process = None
        self.start()

    def start(self):
        arguments = [ORU, "serve", "--listen", f"127.0.0.1:{self.port}", "--show", self.show_path]
        if self.auth_file:
            arguments += ["--auth-file", self.auth_file]
        arguments += [unit["address"] for unit in UNITS]
        env = dict(os.environ, ORU_NO_LOCAL_NETWORKS="1")
        with open(self.log_path, "a") as log:
            self.process = subprocess.Popen(arguments, stdout=log, stderr=log, env=env)
        wait_until(self._answers, f"oru serve to listen on port {self.port} (log: {self.log_path})")

    def _answers(self):
        if self.process.poll() is not None:
            raise AssertionError(f"oru serve ended with {self.process.returncode}: {self.log()}")
        try:
            with urllib.request.urlopen(self.base + "/login", timeout=2):
                return True
        except urllib.error.HTTPError:
            return True
        except OSError:
            return False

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
            with urllib.request.urlopen(request, timeout=10) as response:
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
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            body = urllib.parse.urlencode({"passphrase": passphrase})
            connection.request("POST", "/login", body, {"Content-Type": "application/x-www-form-urlencoded"})
            response = connection.getresponse()
            response.read()
            cookie = response.getheader("Set-Cookie") or ""
            if response.status != 303 or not cookie.startswith("oru_session="):
                raise AssertionError(f"login answered {response.status} with cookie {cookie!r}")
            return cookie.split(";")[0]
        finally:
            connection.close()

    def wait_for_reports(self, cookie=None):
        """Until every unit is linked and has reported its state."""
        def reported():
            status, units = self.request("GET", "/api/units", cookie=cookie)
            return status == 200 and len(units) == len(UNITS) and all(
                unit.get("connected") and "mutes" in unit for unit in units)
        wait_until(reported, "every unit to link and report", timeout=20)


def new_browser(width=1280, height=800):
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                     "--disable-default-apps", "--metrics-recording-only", "--disable-breakpad",
                     f"--window-size={width},{height}"):
        options.add_argument(argument)
    options.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="oru-chromium-"))
    options.binary_location = CHROMIUM
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    browser = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    browser.set_window_size(width, height)
    return browser


def button_named(browser, label):
    return browser.find_element(By.CSS_SELECTOR, f'[aria-label="{label}"]')


def page_problems(browser):
    """Script errors and CSP refusals the browser logged (a lost WebSocket is expected when offline)."""
    problems = []
    for entry in browser.get_log("browser"):
        message = entry.get("message", "")
        if "Content Security Policy" in message or "Uncaught" in message or "TypeError" in message:
            problems.append(message)
    return problems


def open_page(browser, server):
    browser.get(server.base + "/")
    wait_until(lambda: len(browser.find_elements(By.CSS_SELECTOR, ".unit-card")) == len(UNITS),
               "a card for every unit")
    wait_until(lambda: browser.find_element(By.ID, "connection-text").text == "Live", "the page to go live")


def login(browser, server, passphrase):
    browser.get(server.base + "/")
    wait_until(lambda: browser.current_url.startswith(server.base + "/login"), "the login page")
    field = browser.find_element(By.ID, "passphrase")
    field.send_keys(passphrase)
    field.send_keys(Keys.RETURN)


class ServedUnitsCase(unittest.TestCase):
    """Simulated units, `oru serve` with a fresh show file (and an auth file when `passphrases`), a browser."""
    passphrases = False

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="oru-web-")
        cls.show_path = os.path.join(cls.folder, "show.json")
        with open(cls.show_path, "w") as show:
            json.dump(show_document(), show, indent=2)
        auth_path = None
        if cls.passphrases:
            auth_path = os.path.join(cls.folder, "auth")
            with open(os.open(auth_path, os.O_WRONLY | os.O_CREAT, stat.S_IRUSR | stat.S_IWUSR), "w") as auth:
                auth.write(f"operator: {OPERATOR_PASSPHRASE}\nviewer: {VIEWER_PASSPHRASE}\n")
        cls.simulator = Simulator()
        cls.server = Server(cls.show_path, auth_path)
        cls.cookie = cls.server.session_cookie(OPERATOR_PASSPHRASE) if cls.passphrases else None
        cls.server.wait_for_reports(cls.cookie)
        cls.browser = new_browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        try:
            cls.server.stop()
        finally:
            cls.simulator.stop()
            shutil.rmtree(cls.folder, ignore_errors=True)


class WebRemoteTest(ServedUnitsCase):
    def setUp(self):
        open_page(self.browser, self.server)

    def tearDown(self):
        self.assertEqual(page_problems(self.browser), [])

    def mute_button(self, browser, channel, unit="Stage Left"):
        return button_named(browser, f"Mute channel {channel} of {unit}")

    def test_every_unit_shows_as_a_card(self):
        _, units = self.server.request("GET", "/api/units", cookie=self.cookie)
        reported = {unit["unit"]["name"]: unit for unit in units}
        cards = self.browser.find_elements(By.CSS_SELECTOR, ".unit-card")
        names = [card.find_element(By.CSS_SELECTOR, ".unit-name").text for card in cards]
        self.assertCountEqual(names, [unit["name"] for unit in UNITS])
        for card in cards:
            name = card.find_element(By.CSS_SELECTOR, ".unit-name").text
            wait_until(lambda: card.find_element(By.CSS_SELECTOR, ".link-text").text == "Connected",
                       f"{name} to show connected")
            channels = 24 if name == "Monitor World" else 16
            self.assertEqual(len(card.find_elements(By.CSS_SELECTOR, "button.mute")), channels, name)
            self.assertEqual(card.find_element(By.CSS_SELECTOR, ".update-required").is_displayed(),
                             name == "Monitor World", name)
            self.assertEqual(card.find_element(By.CSS_SELECTOR, ".attenuation-value").text,
                             f"{reported[name]['attenuationDb']:.1f} dB", name)
            muted = [int(b.text.split()[0]) for b in card.find_elements(By.CSS_SELECTOR, "button.mute[aria-pressed=true]")]
            self.assertEqual(muted, reported[name]["muted"], name)
        self.assertEqual(self.browser.find_element(By.CSS_SELECTOR, ".group-item h3").text, "Subs")
        self.browser.save_screenshot(os.path.join(ARTEFACTS, "web-remote-laptop-1280x800.png"))

    def test_mute_click_reaches_the_unit_and_shows_in_a_second_browser(self):
        other = new_browser()
        try:
            open_page(other, self.server)
            mute = self.mute_button(self.browser, 5)
            was_muted = mute.get_attribute("aria-pressed") == "true"
            self.assertEqual(self.mute_button(other, 5).get_attribute("aria-pressed"), str(was_muted).lower())
            sent_before = len(self.simulator.states_for(STAGE_LEFT))
            mute.click()
            wanted = 0 if was_muted else 1
            wait_until(lambda: any(mutes[4] == wanted for mutes, _ in self.simulator.states_for(STAGE_LEFT)[sent_before:]),
                       "the unit to receive the mute")
            now_pressed = str(not was_muted).lower()
            wait_until(lambda: mute.get_attribute("aria-pressed") == now_pressed, "the page to show the report")
            wait_until(lambda: self.mute_button(other, 5).get_attribute("aria-pressed") == now_pressed,
                       "the second browser to show the change")
            wait_until(lambda: "pending" not in mute.get_attribute("class"), "the pending mark to go")
            wait_until(lambda: "Stage Left" in other.find_element(By.ID, "log").text, "the change in the event log")

            # And back from the second browser, by keyboard.
            sent_before = len(self.simulator.states_for(STAGE_LEFT))
            other_mute = self.mute_button(other, 5)
            other.execute_script("arguments[0].focus()", other_mute)
            other_mute.send_keys(Keys.SPACE)
            wait_until(lambda: any(mutes[4] == 1 - wanted for mutes, _ in self.simulator.states_for(STAGE_LEFT)[sent_before:]),
                       "the unit to receive the change made by keyboard")
            wait_until(lambda: mute.get_attribute("aria-pressed") == str(was_muted).lower(),
                       "the first browser to show the second one's change")
            self.assertEqual(page_problems(other), [])
        finally:
            other.quit()

    def test_attenuation_steps_and_mute_all_reach_the_unit(self):
        booth = "Booth"
        value = self.browser.find_element(
            By.CSS_SELECTOR, f'.unit-card[data-mac="{BOOTH}"] .attenuation-value')
        start_db = float(value.text.split()[0])
        button_named(self.browser, f"Lower {booth} by 0.5 dB").click()
        code = int(round(-2 * (start_db - 0.5)))
        wait_until(lambda: any(attenuation == code for _, attenuation in self.simulator.states_for(BOOTH)),
                   "the unit to receive the lower attenuation")
        wait_until(lambda: value.text == f"{start_db - 0.5:.1f} dB", "the page to show the reported value")

        button_named(self.browser, f"Mute all channels of {booth}").click()
        wait_until(lambda: any(all(mutes[:16]) for mutes, _ in self.simulator.states_for(BOOTH)),
                   "the unit to receive every mute")
        wait_until(lambda: all(self.mute_button(self.browser, channel, booth).get_attribute("aria-pressed") == "true"
                               for channel in range(1, 17)), "every mute to show")
        state = self.browser.find_element(By.CSS_SELECTOR, ".group-item .group-state")
        wait_until(lambda: "Muted" in state.text, "the group's state to follow its members")
        sent_before = len(self.simulator.states_for(BOOTH))
        button_named(self.browser, "Unmute group Subs").click()
        # The group is channels 1-4 of Booth: those open, the others stay muted.
        wait_until(lambda: any(mutes[:16] == [0] * 4 + [1] * 12 for mutes, _ in self.simulator.states_for(BOOTH)[sent_before:]),
                   "the unit to receive the group unmute")
        wait_until(lambda: state.text.endswith("Unmuted"), "the group's state after the group unmute")
        self.assertEqual(self.mute_button(self.browser, 5, booth).get_attribute("aria-pressed"), "true")

    def test_snapshot_recall_from_the_page(self):
        sent_before = len(self.simulator.states_for(STAGE_LEFT))
        button_named(self.browser, "Recall snapshot Quiet").click()
        dialog = self.browser.find_element(By.ID, "recall-dialog")
        wait_until(lambda: "Stage Left" in dialog.text and "-20.0 dB" in dialog.text,
                   "the dry run in the confirmation dialog")
        self.assertEqual(self.simulator.states_for(STAGE_LEFT)[sent_before:], [], "a dry run sends nothing")
        self.browser.find_element(By.ID, "recall-ok").click()
        expected = [1, 1] + [0] * 22
        wait_until(lambda: any(mutes == expected and attenuation == 40
                               for mutes, attenuation in self.simulator.states_for(STAGE_LEFT)[sent_before:]),
                   "the unit to receive the snapshot's state")
        wait_until(lambda: self.browser.find_element(By.ID, "active-snapshot").text.startswith("Quiet"),
                   "the active snapshot")
        wait_until(lambda: self.mute_button(self.browser, 2).get_attribute("aria-pressed") == "true",
                   "the recalled mutes on the page")

    def test_save_snapshot_from_the_page(self):
        self.browser.find_element(By.ID, "snapshot-name").send_keys("Act 2")
        self.browser.find_element(By.ID, "snapshot-note").send_keys("saved by the browser test")
        self.browser.find_element(By.CSS_SELECTOR, "#save-snapshot button[type=submit]").click()
        wait_until(lambda: button_named(self.browser, "Recall snapshot Act 2"), "the new snapshot in the list")
        with open(self.show_path) as show:
            self.assertIn("Act 2", json.load(show)["snapshots"])

    def test_rename_dialog_keeps_to_the_naming_rules(self):
        button_named(self.browser, "Rename Booth").click()
        field = self.browser.find_element(By.ID, "rename-name")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("Booth#2/Rear")
        self.assertEqual(field.get_attribute("value"), "Booth2Rear")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("X" * 40)
        self.assertEqual(len(field.get_attribute("value")), 29)
        self.browser.find_element(By.ID, "rename-cancel").click()
        self.assertFalse(self.browser.find_element(By.ID, "rename-dialog").is_displayed())
        self.assertTrue(button_named(self.browser, "Rename Booth"))

    def test_phone_window_reaches_every_control(self):
        phone = new_browser(360, 740)
        try:
            open_page(phone, self.server)
            self.assertLessEqual(phone.execute_script("return document.documentElement.scrollWidth"),
                                 phone.execute_script("return window.innerWidth"), "sideways scrolling")
            phone.save_screenshot(os.path.join(ARTEFACTS, "web-remote-phone-360x740.png"))
            controls = phone.find_elements(By.CSS_SELECTOR, "main button, main input, .top-bar button")
            self.assertGreater(len(controls), 40)
            for control in controls:
                if control.get_attribute("hidden") is not None:
                    continue
                label = control.accessible_name
                self.assertTrue(label, f"a control without an accessible name: {control.get_attribute('outerHTML')}")
                # Scrolled into view, its middle must be the control itself (the whole label for a checkbox).
                target = control.find_element(By.XPATH, "..") if control.get_attribute("type") == "checkbox" else control
                found = phone.execute_script(
                    "const target = arguments[0];"
                    "target.scrollIntoView({block: 'center'});"
                    "const r = target.getBoundingClientRect();"
                    "const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                    "return {width: r.width, height: r.height, hit: target === hit || target.contains(hit)};", target)
                self.assertTrue(control.is_displayed(), label)
                self.assertTrue(found["hit"], f"{label} is covered")
                self.assertGreaterEqual(min(found["width"], found["height"]), 44, f"touch target of {label}: {found}")
            self.assertEqual(page_problems(phone), [])
        finally:
            phone.quit()

    def test_offline_banner_then_resync_after_the_server_returns(self):
        banner = self.browser.find_element(By.ID, "offline-banner")
        self.assertFalse(banner.is_displayed())
        self.server.stop()
        wait_until(banner.is_displayed, "the offline banner")
        self.assertTrue(self.mute_button(self.browser, 7).get_attribute("disabled"))
        self.browser.save_screenshot(os.path.join(ARTEFACTS, "web-remote-offline-1280x800.png"))
        # While the page is away, the unit changes: the page must learn it from the resynchronisation.
        sent_before = len(self.simulator.states_for(STAGE_LEFT))
        subprocess.run([ORU, "mute", "127.77.0.9", "7"], env=dict(os.environ, ORU_NO_LOCAL_NETWORKS="1"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
        self.assertTrue(any(mutes[6] == 1 for mutes, _ in self.simulator.states_for(STAGE_LEFT)[sent_before:]),
                        "oru mute did not reach the unit")
        self.server.start()
        wait_until(lambda: not banner.is_displayed(), "the page to reconnect by itself", timeout=20)
        wait_until(lambda: self.mute_button(self.browser, 7).get_attribute("aria-pressed") == "true",
                   "the page to show the state after the server came back", timeout=20)


class ViewerTest(ServedUnitsCase):
    passphrases = True

    def setUp(self):
        self.browser.delete_all_cookies()

    def test_wrong_passphrase_is_refused_with_a_message(self):
        login(self.browser, self.server, "not the passphrase")
        failed = self.browser.find_element(By.ID, "login-failed")
        wait_until(failed.is_displayed, "the wrong-passphrase message")
        self.assertIn("Wrong passphrase", failed.text)
        self.assertIn("/login", self.browser.current_url)

    def test_viewer_sees_everything_and_can_change_nothing(self):
        login(self.browser, self.server, VIEWER_PASSPHRASE)
        open_page(self.browser, self.server)
        self.assertTrue(self.browser.find_element(By.ID, "view-only").is_displayed())
        wait_until(lambda: self.browser.find_elements(By.CSS_SELECTOR, ".unit-card .link[data-state=connected]"),
                   "a connected unit")
        controls = self.browser.find_elements(By.CSS_SELECTOR, "main button, main input, #scan")
        enabled = [c.get_attribute("aria-label") or c.text for c in controls if c.is_enabled()]
        self.assertEqual(enabled, [], "change controls a viewer can use")

        cookie = next(c for c in self.browser.get_cookies() if c["name"] == "oru_session")
        forged = f"oru_session={cookie['value']}"
        sent_before = len(self.simulator.states_for(STAGE_LEFT))
        status, body = self.server.request("POST", f"/api/units/{STAGE_LEFT}", {"mute": [1]}, cookie=forged)
        self.assertEqual(status, 403, body)
        self.assertIn("error", body)
        status, _ = self.server.request("POST", "/api/scan", cookie=forged)
        self.assertEqual(status, 403)
        status, _ = self.server.request("GET", "/api/units", cookie=forged)
        self.assertEqual(status, 200, "a viewer reads the units")
        time.sleep(0.3)
        self.assertEqual(self.simulator.states_for(STAGE_LEFT)[sent_before:], [], "the forged change reached the unit")
        self.assertEqual(page_problems(self.browser), [])

    def test_operator_logs_in_and_may_change(self):
        login(self.browser, self.server, OPERATOR_PASSPHRASE)
        open_page(self.browser, self.server)
        self.assertFalse(self.browser.find_element(By.ID, "view-only").is_displayed())
        wait_until(lambda: button_named(self.browser, "Mute channel 1 of Stage Left").is_enabled(),
                   "the operator's mute button to be enabled")
        logout = self.browser.find_element(By.ID, "logout")
        self.assertTrue(logout.is_displayed())
        logout.click()
        wait_until(lambda: "/login" in self.browser.current_url, "the login page after logging out")
        status, _ = self.server.request("GET", "/api/units")
        self.assertEqual(status, 401)


def run_in_private_namespace():
    """As root, runs this program again in a network namespace that has only loopback."""
    if os.environ.get("ORU_BROWSER_TEST_INSIDE") == "1" or os.geteuid() != 0:
        return None
    script = 'ip link set lo up && exec "$@"'
    env = dict(os.environ, ORU_BROWSER_TEST_INSIDE="1")
    return subprocess.call(["unshare", "--net", "bash", "-c", script, "inside", sys.executable, *sys.argv], env=env)


def main():
    global ORU, SIMULATOR, ARTEFACTS
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    if webdriver is None or CHROMIUM is None or not os.path.exists(CHROMEDRIVER):
        print("skipped: chromium, chromium-driver and python3-selenium are needed (scripts/deps installs them)")
        return SKIPPED
    code = run_in_private_namespace()
    if code is not None:
        return code
    ORU, SIMULATOR, ARTEFACTS = sys.argv[1:4]
    os.makedirs(ARTEFACTS, exist_ok=True)
    program = unittest.main(argv=[sys.argv[0], "-v", *sys.argv[4:]], exit=False)
    print(f"screenshots: {ARTEFACTS}")
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
