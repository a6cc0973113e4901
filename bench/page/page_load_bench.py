#!/usr/bin/python3
"""How soon the web remote shows every one of 256 units, in headless Chromium at laptop and phone width.

    page_load_bench.py ORU SIMULATOR ARTEFACT_DIR [--runs N] [--units N]

Starts oru-unit-sim with the units (127.1.0.1 onwards) and `oru serve` scanning them, waits until every unit has
reported, then loads the page RUNS times in a browser that has already shown the login page (as a user's has):
the time from the start of navigation to the frame after the last unit's card was added, and the layout shift
Chromium reports for the load. Target: every unit shown within 1000 ms (median), layout shift at most 0.05; exits
with 1 when a target is missed. Run it in a private network namespace (see the README's Benchmarks).
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "browser"))

import harness  # noqa: E402
from harness import Server, Simulator, new_browser, wait_until  # noqa: E402
import web_remote_test as page  # noqa: E402

TARGET_MS = 1000


def measure(server, size, runs, units):
    browser = new_browser(*size)
    try:
        browser.get(server.base + "/login")
        browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": page.UNITS_SHOWN_WATCH % units})
        times, shifts = [], []
        for _ in range(runs):
            browser.get(server.base + "/")
            times.append(wait_until(lambda: browser.execute_script("return window.oruUnitsShownMs"),
                                    "every unit shown", timeout=30, interval=0.25))
            page.wait_for_page(browser, units)
            shifts.append(page.layout_shift(browser)["total"])
        return times, shifts
    finally:
        browser.quit()


def run(arguments):
    parser = argparse.ArgumentParser(prog="page_load_bench.py")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--units", type=int, default=page.MANY_UNITS)
    options = parser.parse_args(arguments)
    folder = tempfile.mkdtemp(prefix="oru-page-bench-")
    simulator = server = None
    try:
        units = page.many_units(options.units)
        config = os.path.join(folder, "units.json")
        with open(config, "w") as file:
            json.dump({"units": units}, file)
        show_path = os.path.join(folder, "show.json")
        with open(show_path, "w") as file:
            json.dump(page.show_document(units, {}, {}), file)
        simulator = Simulator(["--config", config])
        server = Server(show_path, [unit["address"] for unit in units])
        server.wait_for_reports(len(units), timeout=120)
        missed = False
        for size in (page.LAPTOP, page.PHONE):
            times, shifts = measure(server, size, options.runs, len(units))
            median = statistics.median(times)
            print(f"{size[0]}x{size[1]}: {len(units)} units shown after {median:.0f} ms (median of {options.runs}; "
                  f"{min(times):.0f} to {max(times):.0f}; target {TARGET_MS}), layout shift at most {max(shifts):.4f} "
                  f"(target {page.MAX_LAYOUT_SHIFT})")
            missed = missed or median > TARGET_MS or max(shifts) > page.MAX_LAYOUT_SHIFT
        return 1 if missed else 0
    finally:
        try:
            if server:
                server.stop()
        finally:
            if simulator:
                simulator.stop()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(harness.main(__doc__, run))
