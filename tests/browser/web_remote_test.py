#!/usr/bin/python3
"""The web remote of `oru serve` in a real browser (headless Chromium) against simulated units.

    web_remote_test.py ORU SIMULATOR ARTEFACT_DIR [unittest arguments]

Starts oru-unit-sim with three units on 127.77.0.x, `oru serve` on a free loopback port with a show file,
and drives the page: every unit shown, a mute click that reaches the unit and shows in a second browser,
a snapshot recall, a viewer who can change nothing, the offline banner and the resynchronisation after
the server comes back, and a phone-sized window that still reaches every control. Every page it loads
must stay put while it fills and while events arrive: the layout shift the browser itself reports
(layout-shift entries not caused by input) may add up to at most 0.05. axe-core checks every page (login,
main as operator and as viewer, the compact view) at laptop and phone width and must find nothing. With
256 units it measures how long the page takes to show them all, and checks the filter and the compact
view on a phone. Screenshots, axe's results and the figures go to ARTEFACT_DIR. Exits with 77 (skipped)
when Chromium, its driver or Selenium is not installed.

As root it runs itself in a private network namespace that has only loopback.
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import Paths, Server, Simulator, mac_of, new_browser, wait_until

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    pass  # harness.main() skips the test

# Three units: a 16-channel one, a 24-channel one asking for an update, and another 16-channel one.
UNITS = [
    {"address": "127.77.0.9", "type": 2, "name": "Stage Left"},
    {"address": "127.77.0.21", "type": 4, "name": "Monitor World", "update": True},
    {"address": "127.77.0.10", "type": 2, "name": "Booth"},
]

STAGE_LEFT = mac_of("127.77.0.9")
MONITOR_WORLD = mac_of("127.77.0.21")
BOOTH = mac_of("127.77.0.10")
OPERATOR_PASSPHRASE = "correct horse operator"
VIEWER_PASSPHRASE = "quiet mouse viewer"

MAX_LAYOUT_SHIFT = 0.05
LAPTOP = (1280, 800)
PHONE = (390, 844)
AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node_modules", "axe-core", "axe.min.js")
FIGURES = {}  # what the tests measured, written to ARTEFACT_DIR/web-remote-figures.json


def show_document(units, groups, snapshots):
    entries = {}
    for unit in units:
        channels = 16 if unit["type"] == 2 else 24
        entries[mac_of(unit["address"])] = {"label": unit["name"], "deviceType": unit["type"],
                                            "channels": channels, "address": unit["address"], "note": ""}
    return {"format": 1, "units": entries, "groups": groups, "snapshots": snapshots, "active": ""}


def three_unit_show():
    return show_document(
        UNITS, {"Subs": {"members": [{"unit": BOOTH, "channels": "1-4"}], "note": "front fills"}},
        {"Quiet": {"taken": "2026-12-16T03:10:00.123Z", "note": "between acts",
                   "units": {STAGE_LEFT: {"muted": [1, 2], "attenuationCode": 40}}}})


def simulator_arguments(units):
    arguments = []
    for unit in units:
        arguments += ["--unit", unit["address"], "--type", str(unit["type"]), "--name", unit["name"]]
        if unit.get("update"):
            arguments.append("--update-required")
    return arguments


def button_named(browser, label):
    return browser.find_element(By.CSS_SELECTOR, f'[aria-label="{label}"]')


def mute_button(browser, channel, unit):
    # Its accessible name starts with what it shows ("5 on") and goes on to say what it does.
    return browser.find_element(By.CSS_SELECTOR, f'button.mute[aria-label$=", mute channel {channel} of {unit}"]')


def page_problems(browser):
    """Script errors and CSP refusals the browser logged (a lost WebSocket is expected when offline)."""
    problems = []
    for entry in browser.get_log("browser"):
        message = entry.get("message", "")
        if "Content Security Policy" in message or "Uncaught" in message or "TypeError" in message:
            problems.append(message)
    return problems


def layout_shift(browser):
    """The layout shift of the page since it loaded, from the browser's own layout-shift entries: the sum
    of those not caused by input, and where each of them happened."""
    return browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        let entries = [];
        const observer = new PerformanceObserver((list) => { entries = entries.concat(list.getEntries()); });
        observer.observe({type: "layout-shift", buffered: true});
        setTimeout(() => {
            entries = entries.concat(observer.takeRecords());
            observer.disconnect();
            const counted = entries.filter((entry) => !entry.hadRecentInput);
            const describe = (node) => !node ? "?" : node.nodeType !== 1 ? `text in ${describe(node.parentElement)}`
                : `${node.tagName.toLowerCase()}${node.id ? "#" + node.id : ""}${node.className ? "." + String(node.className).split(" ").join(".") : ""}`;
            done({
                total: counted.reduce((sum, entry) => sum + entry.value, 0),
                shifts: counted.map((entry) => ({
                    value: entry.value, at: Math.round(entry.startTime),
                    moved: entry.sources.map((source) => `${describe(source.node)} ${Math.round(source.previousRect.y)}->${Math.round(source.currentRect.y)}`),
                })),
            });
        }, 200);
    """)


def assert_steady(browser, what):
    shift = layout_shift(browser)
    FIGURES.setdefault("layout shift", {})[what] = round(shift["total"], 4)
    if shift["total"] > MAX_LAYOUT_SHIFT:
        raise AssertionError(f"{what}: layout shift {shift['total']:.4f} > {MAX_LAYOUT_SHIFT}: {shift['shifts']}")
    return shift["total"]


def run_axe(browser, page):
    """axe-core's rules, the experimental ones too, on the page as it is: fails on any violation."""
    if not os.path.exists(AXE):
        raise AssertionError(f"{AXE} is missing: scripts/deps installs it (npm ci in tests/browser)")
    with open(AXE) as script:
        browser.execute_script(script.read())
    result = browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        axe.configure({tagExclude: ["deprecated"]});
        axe.run(document).then(
            (r) => done({violations: r.violations.map((v) => ({id: v.id, impact: v.impact, help: v.help,
                                                                 nodes: v.nodes.map((n) => n.target.join(" ")).slice(0, 5)})),
                         passes: r.passes.length, incomplete: r.incomplete.map((i) => i.id),
                         inapplicable: r.inapplicable.length}),
            (error) => done({error: String(error)}));
    """)
    if "error" in result:
        raise AssertionError(f"axe on {page}: {result['error']}")
    FIGURES.setdefault("axe", {})[page] = {"violations": result["violations"], "rules passed": result["passes"],
                                           "needs review": result["incomplete"]}
    if result["violations"]:
        raise AssertionError(f"axe on {page}: {json.dumps(result['violations'], indent=1)}")


def open_page(browser, server, count=len(UNITS)):
    browser.get(server.base + "/")
    wait_for_page(browser, count)


def wait_for_page(browser, count):
    wait_until(lambda: len(browser.find_elements(By.CSS_SELECTOR, ".unit-card[data-mac]")) == count,
               f"a card for each of the {count} units")
    wait_until(lambda: browser.find_element(By.ID, "connection-text").text == "Live", "the page to go live")
    wait_until(lambda: "loading" not in browser.find_element(By.TAG_NAME, "body").get_attribute("class"),
               "the page to know the units and the show")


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
            json.dump(three_unit_show(), show, indent=2)
        auth_path = None
        if cls.passphrases:
            auth_path = os.path.join(cls.folder, "auth")
            with open(os.open(auth_path, os.O_WRONLY | os.O_CREAT, stat.S_IRUSR | stat.S_IWUSR), "w") as auth:
                auth.write(f"operator: {OPERATOR_PASSPHRASE}\nviewer: {VIEWER_PASSPHRASE}\n")
        cls.simulator = Simulator(simulator_arguments(UNITS))
        cls.server = Server(cls.show_path, [unit["address"] for unit in UNITS], auth_path)
        cls.cookie = cls.server.session_cookie(OPERATOR_PASSPHRASE) if cls.passphrases else None
        cls.server.wait_for_reports(len(UNITS), cls.cookie)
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
        assert_steady(self.browser, f"the page after {self.id().rsplit('.', 1)[-1]}")

    def mute_button(self, browser, channel, unit="Stage Left"):
        return mute_button(browser, channel, unit)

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
        self.browser.save_screenshot(os.path.join(Paths.artefacts, "web-remote-laptop-1280x800.png"))

    def test_filter_by_name_address_or_group(self):
        field = self.browser.find_element(By.ID, "unit-filter")
        count = self.browser.find_element(By.ID, "unit-count")
        self.assertEqual(count.text, "3 units")
        cases = [
            ("booth", ["Booth"]),
            ("127.77.0.2", ["Monitor World"]),
            ("SUBS", ["Booth"]),  # the group Booth is in
            ("tage le", ["Stage Left"]),
            ("127.77.0.", ["Stage Left", "Monitor World", "Booth"]),
            ("02:00:7f:4d:00:0a", ["Booth"]),
            ("nobody here", []),
            ("", ["Stage Left", "Monitor World", "Booth"]),
        ]
        for text, names in cases:
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys(text if text else Keys.DELETE)
            shown = [card.find_element(By.CSS_SELECTOR, ".unit-name").text
                     for card in self.browser.find_elements(By.CSS_SELECTOR, ".unit-card[data-mac]")
                     if card.is_displayed()]
            # Which cards show, not their order: the scan lists units in the order they answered.
            self.assertEqual(sorted(shown), sorted(names), text)
            self.assertEqual(count.text, f"{len(names)} of 3 shown" if text else "3 units", text)
            self.assertEqual(self.browser.find_element(By.ID, "units-unmatched").is_displayed(), not names, text)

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
            phone.save_screenshot(os.path.join(Paths.artefacts, "web-remote-phone-360x740.png"))
            controls = phone.find_elements(By.CSS_SELECTOR, "main button, main input, .top-bar button")
            self.assertGreater(len(controls), 40)
            for control in controls:
                if control.get_attribute("hidden") is not None or "unseen" in control.get_attribute("class"):
                    continue  # not there (Log out with open access), though its place is kept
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
        self.browser.save_screenshot(os.path.join(Paths.artefacts, "web-remote-offline-1280x800.png"))
        # While the page is away, the unit changes: the page must learn it from the resynchronisation.
        sent_before = len(self.simulator.states_for(STAGE_LEFT))
        subprocess.run([Paths.oru, "mute", "127.77.0.9", "7"], env=harness.oru_environment(),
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
        # The filter and the compact view change only what this page shows.
        controls = self.browser.find_elements(
            By.CSS_SELECTOR, "main button:not(#compact-view), main input:not(#unit-filter), #scan")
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
        wait_until(lambda: mute_button(self.browser, 1, "Stage Left").is_enabled(),
                   "the operator's mute button to be enabled")
        logout = self.browser.find_element(By.ID, "logout")
        self.assertTrue(logout.is_displayed())
        logout.click()
        wait_until(lambda: "/login" in self.browser.current_url, "the login page after logging out")
        status, _ = self.server.request("GET", "/api/units")
        self.assertEqual(status, 401)


class PageAuditTest(ServedUnitsCase):
    """Every page, as each role sees it, at laptop and phone width: axe finds nothing, nothing moves."""
    passphrases = True

    def pages_at(self, size):
        width, height = size
        label = f"{width}x{height}"
        self.browser.set_window_size(width, height)
        self.browser.delete_all_cookies()
        self.browser.get(self.server.base + "/login")
        run_axe(self.browser, f"login {label}")
        assert_steady(self.browser, f"login {label}")
        self.browser.get(self.server.base + "/login?failed=1")
        wait_until(lambda: "Wrong passphrase" in self.browser.find_element(By.ID, "login-failed").text,
                   "the wrong-passphrase message")
        run_axe(self.browser, f"login, wrong passphrase {label}")
        assert_steady(self.browser, f"login, wrong passphrase {label}")
        for role, passphrase in (("operator", OPERATOR_PASSPHRASE), ("viewer", VIEWER_PASSPHRASE)):
            self.browser.delete_all_cookies()
            login(self.browser, self.server, passphrase)
            open_page(self.browser, self.server)
            self.assertEqual(self.browser.execute_script("return window.innerWidth"), width)
            assert_steady(self.browser, f"main as {role} {label}")
            run_axe(self.browser, f"main as {role} {label}")
            self.browser.save_screenshot(os.path.join(Paths.artefacts, f"web-remote-{role}-{label}.png"))
            if role != "operator":
                continue
            compact = self.browser.find_element(By.ID, "compact-view")
            compact.click()
            wait_until(lambda: compact.get_attribute("aria-pressed") == "true", "the compact view")
            run_axe(self.browser, f"main as operator, compact view {label}")
            # Kept for the next visit, and laid out before the cards come.
            open_page(self.browser, self.server)
            self.assertIn("compact", self.browser.find_element(By.ID, "unit-cards").get_attribute("class"))
            assert_steady(self.browser, f"main as operator, compact view {label}")
            self.browser.save_screenshot(os.path.join(Paths.artefacts, f"web-remote-compact-{label}.png"))
            self.browser.find_element(By.ID, "compact-view").click()
            button_named(self.browser, "Rename Booth").click()
            wait_until(self.browser.find_element(By.ID, "rename-dialog").is_displayed, "the rename dialog")
            run_axe(self.browser, f"main as operator, rename dialog {label}")
            self.browser.find_element(By.ID, "rename-cancel").click()
        self.assertEqual(page_problems(self.browser), [])

    def test_laptop(self):
        self.pages_at(LAPTOP)

    def test_phone(self):
        self.pages_at(PHONE)


MANY_UNITS = 256


def many_units(count=MANY_UNITS):
    """127.1.0.1 onwards, 16- and 24-channel units by turns, named by zone."""
    first = 127 << 24 | 1 << 16 | 1
    units = []
    for index in range(count):
        number = first + index
        address = ".".join(str(number >> shift & 255) for shift in (24, 16, 8, 0))
        units.append({"address": address, "type": 2 if index % 2 else 4,
                      "name": f"Zone {index // 16 + 1:02d} Amp {index % 16 + 1:02d}"})
    return units


# Set before the page's own scripts run: when every unit has a card, the time since navigation began,
# taken after the next frame (so the cards have been laid out and painted).
UNITS_SHOWN_WATCH = """
(() => {
    const check = () => {
        if (window.oruUnitsShownMs !== undefined || document.querySelectorAll(".unit-card[data-mac]").length < %d)
            return;
        window.oruUnitsShownMs = null;
        requestAnimationFrame(() => setTimeout(() => { window.oruUnitsShownMs = performance.now(); }, 0));
    };
    new MutationObserver(check).observe(document, {childList: true, subtree: true});
})();
"""


class ManyUnitsTest(unittest.TestCase):
    """256 simulated units: how soon the page shows them all, and a phone getting through them."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="oru-web-many-")
        cls.units = many_units()
        config = os.path.join(cls.folder, "units.json")
        with open(config, "w") as file:
            json.dump({"units": cls.units}, file)
        cls.balcony = [mac_of(unit["address"]) for unit in cls.units[40:48]]
        show_path = os.path.join(cls.folder, "show.json")
        with open(show_path, "w") as show:
            json.dump(show_document(cls.units, {"Balcony": {"members": [{"unit": mac, "channels": "all"}
                                                                        for mac in cls.balcony], "note": ""}}, {}),
                      show)
        cls.simulator = Simulator(["--config", config])
        cls.server = Server(show_path, ["127.1.0.0/23"])
        cls.server.wait_for_reports(MANY_UNITS, timeout=90)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.stop()
        finally:
            cls.simulator.stop()
            shutil.rmtree(cls.folder, ignore_errors=True)

    def test_every_unit_shows_soon_after_loading_and_nothing_moves(self):
        for size in (LAPTOP, PHONE):
            label = f"{size[0]}x{size[1]}"
            browser = new_browser(*size)
            try:
                browser.get(self.server.base + "/login")  # a browser that has started, as a user's has
                browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                        {"source": UNITS_SHOWN_WATCH % MANY_UNITS})
                browser.get(self.server.base + "/")
                # Asked rarely, and cheaply: the test's own questions must not hold up the page.
                shown_ms = wait_until(lambda: browser.execute_script("return window.oruUnitsShownMs"),
                                      "the time every unit was shown", timeout=30, interval=0.25)
                wait_for_page(browser, MANY_UNITS)
                FIGURES.setdefault("time to show all 256 units (ms)", {})[label] = round(shown_ms)
                print(f"\n  {MANY_UNITS} units shown {shown_ms:.0f} ms after navigation began ({label})",
                      file=sys.stderr)
                assert_steady(browser, f"{MANY_UNITS} units {label}")
                self.assertEqual(page_problems(browser), [])
            finally:
                browser.quit()

    def visible_macs(self, browser):
        return browser.execute_script(
            "return [...document.querySelectorAll('.unit-card[data-mac]')]"
            ".filter((card) => card.offsetParent !== null).map((card) => card.dataset.mac)")

    def test_a_phone_gets_through_them_with_the_filter_and_the_compact_view(self):
        phone = new_browser(*PHONE)
        try:
            open_page(phone, self.server, MANY_UNITS)
            compact = phone.find_element(By.ID, "compact-view")
            compact.click()
            wait_until(lambda: compact.get_attribute("aria-pressed") == "true", "the compact view")
            heights = phone.execute_script(
                "return [...document.querySelectorAll('.unit-card[data-mac]')].slice(0, 8)"
                ".map((card) => card.getBoundingClientRect().height)")
            FIGURES["compact card height on a phone (px)"] = max(heights)
            self.assertLessEqual(max(heights), 120, "a compact card should take a few lines")
            phone.save_screenshot(os.path.join(Paths.artefacts, "web-remote-256-compact-phone.png"))

            field = phone.find_element(By.ID, "unit-filter")
            by_address = [mac_of(unit["address"]) for unit in self.units if "127.1.1." in unit["address"]]
            zone = [mac_of(unit["address"]) for unit in self.units if unit["name"].startswith("Zone 03 ")]
            for text, wanted in (("127.1.1.", by_address), ("zone 03", zone), ("balcony", self.balcony),
                                 ("zone 03 amp 16", zone[-1:]), ("", [mac_of(u["address"]) for u in self.units])):
                field.send_keys(Keys.CONTROL, "a")
                field.send_keys(text if text else Keys.DELETE)
                self.assertCountEqual(self.visible_macs(phone), wanted, text)
            # The units that are left are all usable: Mute All of the last one reaches it.
            field.send_keys("zone 16 amp 16")
            last = self.units[-1]
            card = phone.find_element(By.CSS_SELECTOR, f'.unit-card[data-mac="{mac_of(last["address"])}"]')
            mute_all = card.find_element(By.XPATH, ".//button[text()='Mute All']")
            size = mute_all.size
            self.assertGreaterEqual(min(size["width"], size["height"]), 44)
            sent_before = len(self.simulator.states_for(mac_of(last["address"])))
            mute_all.click()
            wait_until(lambda: any(all(mutes[:16]) for mutes, _ in
                                   self.simulator.states_for(mac_of(last["address"]))[sent_before:]),
                       "the unit to receive Mute All")
            wait_until(lambda: card.find_element(By.CSS_SELECTOR, ".mute-summary").text == "all muted",
                       "the compact card to show every channel muted")
            phone.save_screenshot(os.path.join(Paths.artefacts, "web-remote-256-filtered-phone.png"))
            self.assertEqual(page_problems(phone), [])
        finally:
            phone.quit()


def run(arguments):
    program = unittest.main(argv=[sys.argv[0], "-v", *arguments], exit=False)
    figures = os.path.join(Paths.artefacts, "web-remote-figures.json")
    with open(figures, "w") as file:
        json.dump(FIGURES, file, indent=1)
    print(f"screenshots, axe results and figures: {Paths.artefacts}")
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(harness.main(__doc__, run))
