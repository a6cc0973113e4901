#!/usr/bin/python3
"""testssl.sh against `oru serve --tls-cert/--tls-key`, as a user's security reviewer would run it.

    tls_audit.py ORU SIMULATOR ARTEFACT_DIR

Makes a throw-away self-signed certificate with openssl, starts three simulated units and `oru serve` with
HTTPS on a free loopback port, runs testssl.sh's whole default scan (a few minutes) and checks its JSON
report:
- no finding rated HIGH or CRITICAL but those about the self-signed test certificate itself (its trust,
  revocation and lifetime), and no scan problem;
- TLS 1.2 and 1.3 offered, nothing older;
- only forward-secret AEAD suites: ECDHE with AES-GCM or ChaCha20-Poly1305 in TLS 1.2, and TLS 1.3's
  AES-GCM and ChaCha20-Poly1305 suites, in the server's own order;
- Strict-Transport-Security sent.
The report goes to ARTEFACT_DIR/testssl.json, the findings worth reading to stdout. Exits with 77
(skipped) when testssl.sh or openssl is not installed. As root it runs itself in a private network
namespace that has only loopback.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import harness
from harness import Paths, Server, Simulator

TESTSSL = shutil.which("testssl") or shutil.which("testssl.sh") or "testssl"
UNITS = ["127.78.0.1", "127.78.0.2", "127.78.0.3"]

# Findings about the test's own certificate: made a minute ago, self-signed, two days long, with no CRL
# or OCSP address. A real deployment's certificate decides these, not the server.
CERTIFICATE_FINDINGS = {
    "cert_chain_of_trust", "cert_trust", "cert_revocation", "cert_crlDistributionPoints", "cert_ocspURL",
    "OCSP_stapling", "cert_expirationStatus", "cert_notAfter", "cert_notBefore", "cert_validityPeriod",
}
# A WARN that says something about this machine's openssl, not about the server.
HARMLESS_WARNINGS = {"engine_problem"}
TLS12_SUITE = re.compile(r"^ECDHE-(RSA|ECDSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)$")
TLS13_SUITES = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}
WORTH_READING = ("LOW", "MEDIUM", "HIGH", "CRITICAL", "WARN", "FATAL")


def problems_in(findings):
    """What the report shows against the server, as sentences; none when it passes."""
    by_id = {}
    for finding in findings:
        by_id[finding["id"].split(" ")[0]] = finding  # "cert_notAfter <hostCert#1>" -> "cert_notAfter"
    problems = []
    for finding in findings:
        name = finding["id"].split(" ")[0]
        severity = finding["severity"]
        if severity in ("HIGH", "CRITICAL") and name not in CERTIFICATE_FINDINGS:
            problems.append(f"{severity} {name}: {finding['finding']}")
        if severity in ("WARN", "FATAL") and name not in HARMLESS_WARNINGS:
            problems.append(f"scan problem {name}: {finding['finding']}")
    if "scanTime" not in by_id:
        problems.append("the scan did not finish")

    def finding_of(name):
        return by_id.get(name, {}).get("finding", "(missing)")

    for old in ("SSLv2", "SSLv3", "TLS1", "TLS1_1"):
        if not finding_of(old).startswith("not offered"):
            problems.append(f"{old}: {finding_of(old)}")
    for current in ("TLS1_2", "TLS1_3"):
        if not finding_of(current).startswith("offered"):
            problems.append(f"{current}: {finding_of(current)}")
    if finding_of("cipher_order") != "server":
        problems.append(f"cipher order: {finding_of('cipher_order')}")
    orders = {name: finding["finding"].split() for name, finding in by_id.items() if name.startswith("cipherorder_")}
    if set(orders) != {"cipherorder_TLSv1_2", "cipherorder_TLSv1_3"}:
        problems.append(f"suites offered for {sorted(orders)}")
    weak12 = [suite for suite in orders.get("cipherorder_TLSv1_2", []) if not TLS12_SUITE.match(suite)]
    weak13 = [suite for suite in orders.get("cipherorder_TLSv1_3", []) if suite not in TLS13_SUITES]
    if weak12 or weak13:
        problems.append(f"suites that are not forward-secret AEAD: {weak12 + weak13}")
    for category in ("cipherlist_NULL", "cipherlist_aNULL", "cipherlist_EXPORT", "cipherlist_LOW",
                     "cipherlist_3DES_IDEA", "cipherlist_AVERAGE"):
        if not finding_of(category).startswith("not offered"):
            problems.append(f"{category}: {finding_of(category)}")
    if by_id.get("HSTS_time", {}).get("severity") != "OK":
        problems.append(f"Strict-Transport-Security: {finding_of('HSTS_time')}")
    return problems


def summary_of(findings):
    lines = [f"{finding['severity']:8} {finding['id']}: {finding['finding']}"
             for finding in findings if finding["severity"] in WORTH_READING]
    for name in ("TLS1_2", "TLS1_3", "cipher_order", "cipherorder_TLSv1_2", "cipherorder_TLSv1_3", "PFS_ciphers",
                 "HSTS_time", "LUCKY13", "scanTime"):
        for finding in findings:
            if finding["id"] == name:
                lines.append(f"{finding['severity']:8} {name}: {finding['finding']}")
    return "\n".join(lines)


def run(arguments):
    folder = tempfile.mkdtemp(prefix="oru-tls-audit-")
    simulator = server = None
    try:
        certificate = harness.make_certificate(folder)
        show_path = os.path.join(folder, "show.json")
        with open(show_path, "w") as show:
            json.dump({"format": 1, "units": {}, "groups": {}, "snapshots": {}, "active": ""}, show)
        arguments_for_units = []
        for address in UNITS:
            arguments_for_units += ["--unit", address, "--type", "2"]
        simulator = Simulator(arguments_for_units)
        server = Server(show_path, UNITS, tls=certificate)
        server.wait_for_reports(len(UNITS))
        report = os.path.join(Paths.artefacts, "testssl.json")
        if os.path.exists(report):
            os.remove(report)
        started = time.monotonic()
        scan = subprocess.run([TESTSSL, "--quiet", "--color", "0", "--warnings", "batch", "--jsonfile", report,
                               f"127.0.0.1:{server.port}"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=900)
        seconds = time.monotonic() - started
        with open(os.path.join(Paths.artefacts, "testssl.txt"), "w") as text:
            text.write(scan.stdout)
        if not os.path.exists(report):
            print(scan.stdout[-4000:])
            print("FAIL: testssl.sh wrote no report")
            return 1
        with open(report) as file:
            findings = json.load(file)
        print(summary_of(findings))
        print(f"testssl.sh took {seconds:.0f} s; report: {report}")
        problems = problems_in(findings)
        for problem in problems:
            print(f"FAIL: {problem}")
        return 1 if problems else 0
    finally:
        try:
            if server:
                server.stop()
        finally:
            if simulator:
                simulator.stop()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(harness.main(__doc__, run, needs_browser=False, needs=(os.path.basename(TESTSSL), "openssl")))
