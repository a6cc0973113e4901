#pragma once

#include "protocol/MacAddress.h"

#include <string>

// The six bytes of a MAC text such as "00:1b:2c:0a:ff:03" or "00-1B-2C-0A-FF-03" (one separator
// throughout, either case). All zero for anything else, including the all-zero and broadcast
// addresses: a link with such a MAC still works, its heartbeats just carry zero bytes.
MacBytes parseMacText(const std::string& macText);
