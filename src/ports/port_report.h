// SPDX-License-Identifier: MIT
// What veltrax-ports says: a port name's device and why it would not open,
// and the list of the serial ports present.  Written to standard output.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// The full answer for one port name as typed (typed) and upper-cased (name):
// the device it leads to, by which rule, and whether it would open, or the
// reason it would not with what to do about it.
void ReportSurvey(const char* typed, const char* name, const PortSurvey& survey);

// The listing: one line per port (with its /dev/serial/by-id/ names under
// it), then the VELTRAX_<NAME> variables in force.  total is the number
// ListSerialPorts found, count how many of them are in entries.
void ReportListing(const PortListing* entries, std::size_t count, std::size_t total);
