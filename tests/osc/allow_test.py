#!/usr/bin/python3
"""oru osc bound beyond loopback answers /oru/units only to loopback, feedback targets and --allow
blocks; a datagram from anyone else is dropped unread, with a log line.

    allow_test.py ORU SIMULATOR

Runs in a network namespace of its own (needs root; exit 77 skips otherwise), where two extra
addresses on the loopback interface play a stranger (192.0.2.7) and an allowed host (198.51.100.7).
"""
import os
import select
import socket
import subprocess
import sys
import time

STRANGER = "192.0.2.7"
ALLOWED = "198.51.100.7"
UNIT = "127.0.0.9"


def osc_message(path):
    def padded(data):
        data += b"\0"
        return data + b"\0" * (-len(data) % 4)
    return padded(path.encode()) + padded(b",")


def ask_units(source, port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.bind((source, 0))
        client.sendto(osc_message("/oru/units"), ("127.0.0.1", port))
        client.settimeout(1.5)
        try:
            data, _ = client.recvfrom(2048)
            return data
        except socket.timeout:
            return None


def main():
    oru, simulator = sys.argv[1], sys.argv[2]
    if os.environ.get("ORU_ALLOW_TEST_INSIDE") != "1":
        if os.geteuid() != 0:
            print("skipped: a network namespace of its own needs root")
            return 77
        env = dict(os.environ, ORU_ALLOW_TEST_INSIDE="1")
        return subprocess.call(["unshare", "--net", sys.executable, *sys.argv], env=env)

    subprocess.check_call(["ip", "link", "set", "lo", "up"])
    for address in (STRANGER, ALLOWED):
        subprocess.check_call(["ip", "addr", "add", address + "/32", "dev", "lo"])

    sim = subprocess.Popen([simulator, "--unit", UNIT, "--type", "2", "--name", "Booth"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    bridge = None
    try:
        for line in sim.stdout:
            if '"kind":"ready"' in line:
                break
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        env = dict(os.environ, ORU_NO_LOCAL_NETWORKS="1")
        bridge = subprocess.Popen([oru, "osc", "--bind", "0.0.0.0", "--port", str(port),
                                   "--allow", "198.51.100.0/24", "--", UNIT],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
        errors = []
        deadline = time.monotonic() + 20
        while not any("Ctrl-C ends" in line for line in errors):
            if time.monotonic() > deadline:
                print("the bridge did not start:", errors)
                return 1
            ready, _, _ = select.select([bridge.stderr], [], [], 0.5)
            if ready:
                errors.append(bridge.stderr.readline())

        failures = []
        if ask_units("127.0.0.1", port) is None:
            failures.append("no answer to a loopback sender")
        if ask_units(ALLOWED, port) is None:
            failures.append("no answer to a sender in an --allow block")
        if ask_units(STRANGER, port) is not None:
            failures.append("a sender outside --allow got an answer")
        bridge.send_signal(2)
        _, rest = bridge.communicate(timeout=20)
        log = "".join(errors) + rest
        if "dropped a datagram from " + STRANGER not in log:
            failures.append("no log line about the stranger's datagram")
        if bridge.returncode != 0:
            failures.append(f"exit code {bridge.returncode} after Ctrl-C")
        for failure in failures:
            print("FAILED:", failure)
        if failures:
            print(log)
        return 1 if failures else 0
    finally:
        if bridge and bridge.poll() is None:
            bridge.kill()
            bridge.wait()
        sim.terminate()
        sim.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
