// SPDX-License-Identifier: MIT
#include "platform/serial_driver/termios_request.h"

namespace platform {

// Masked bits are cleared and the wanted ones put in, so with mask 0x0F and bits 0x03 a field of
// 0xF5 becomes 0xF3. The builders below fill the masks, and TermiosRequestHonoured later compares
// under the same ones.
termios ApplyTermiosRequest(const termios& current, const TermiosRequest& request) {
  termios t = current;
  t.c_iflag = (t.c_iflag & ~request.iflagMask) | (request.iflagBits & request.iflagMask);
  t.c_oflag = (t.c_oflag & ~request.oflagMask) | (request.oflagBits & request.oflagMask);
  t.c_cflag = (t.c_cflag & ~request.cflagMask) | (request.cflagBits & request.cflagMask);
  t.c_lflag = (t.c_lflag & ~request.lflagMask) | (request.lflagBits & request.lflagMask);
  if (request.setSpeed) {
    // Both only fail for a value that is no speed; the table gives only real ones,
    // and a refused one would show in the read-back comparison anyway.
    (void)cfsetispeed(&t, request.speed);
    (void)cfsetospeed(&t, request.speed);
  }
  for (std::size_t i = 0; i < request.ccCount; ++i) t.c_cc[request.cc[i].index] = request.cc[i].value;
  return t;
}

// Compares only what the request names: with empty masks, no speed and ccCount 0, any settings
// pass.
bool TermiosRequestHonoured(const termios& actual, const TermiosRequest& request) {
  if ((actual.c_iflag & request.iflagMask) != (request.iflagBits & request.iflagMask)) return false;
  if ((actual.c_oflag & request.oflagMask) != (request.oflagBits & request.oflagMask)) return false;
  if ((actual.c_cflag & request.cflagMask) != (request.cflagBits & request.cflagMask)) return false;
  if ((actual.c_lflag & request.lflagMask) != (request.lflagBits & request.lflagMask)) return false;
  // Both directions must match, since ApplyTermiosRequest sets both.
  if (request.setSpeed && (cfgetispeed(&actual) != request.speed || cfgetospeed(&actual) != request.speed)) {
    return false;
  }
  for (std::size_t i = 0; i < request.ccCount; ++i) {
    if (actual.c_cc[request.cc[i].index] != request.cc[i].value) return false;
  }
  return true;
}

TermiosRequest RawModeRequest(cc_t xon, cc_t xoff) {
  TermiosRequest r;
  // A flag in the mask with its bit left 0 is a demand that it be off, not a flag left alone.
  r.iflagMask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY |
                IXOFF | IMAXBEL | IUTF8;
  r.iflagBits = 0;
  r.oflagMask = OPOST;
  r.oflagBits = 0;
  // CRTSCTS is in the mask but not in the bits, so hardware flow control is switched off.
  r.cflagMask = CREAD | CLOCAL | CRTSCTS;
  r.cflagBits = CREAD | CLOCAL;
  r.lflagMask = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | IEXTEN | XCASE;
  r.lflagBits = 0;
  r.cc[0] = {VMIN, 0};
  // 2 tenths, or 200 ms. OpenReader accepts a second descriptor only if it reads back this VTIME
  // and VMIN 0, so these must change together.
  r.cc[1] = {VTIME, kRawReadBoundDs};
  r.cc[2] = {VSTART, xon};
  r.cc[3] = {VSTOP, xoff};
  r.ccCount = 4;
  return r;
}

TermiosRequest ReadTimingRequest(cc_t vmin, cc_t vtime) {
  TermiosRequest r;
  r.cc[0] = {VMIN, vmin};
  r.cc[1] = {VTIME, vtime};
  r.ccCount = 2;
  return r;
}

TermiosRequest BitRateRequest(speed_t speed) {
  TermiosRequest r;
  r.setSpeed = true;
  r.speed = speed;
  return r;
}

TermiosRequest LineFormatRequest(tcflag_t cflagBits) {
  TermiosRequest r;
  r.cflagMask = kLineCflagMask;
  // Masking here lets LineFormatOf pass a whole c_cflag.
  r.cflagBits = cflagBits & kLineCflagMask;
  return r;
}

TermiosRequest FlowControlRequest(FlowControl flow, cc_t xon, cc_t xoff) {
  TermiosRequest r;
  r.cflagMask = CRTSCTS;
  r.cflagBits = flow.hardware ? CRTSCTS : 0;
  // IXANY is masked but never set below, so every flow control request turns it off.
  r.iflagMask = IXON | IXOFF | IXANY;
  r.iflagBits = (flow.xonOutput ? IXON : 0) | (flow.xonInput ? IXOFF : 0);
  r.cc[0] = {VSTART, xon};
  r.cc[1] = {VSTOP, xoff};
  r.ccCount = 2;
  return r;
}

// The output speed stands for both directions; a different input speed is not carried over.
TermiosRequest BitRateOf(const termios& t) { return BitRateRequest(cfgetospeed(&t)); }

TermiosRequest LineFormatOf(const termios& t) { return LineFormatRequest(t.c_cflag); }

TermiosRequest FlowControlOf(const termios& t) {
  // Positional initialisers: their order must follow FlowControl's fields.
  const FlowControl flow{(t.c_cflag & CRTSCTS) != 0, (t.c_iflag & IXON) != 0, (t.c_iflag & IXOFF) != 0};
  return FlowControlRequest(flow, t.c_cc[VSTART], t.c_cc[VSTOP]);
}

}  // namespace platform
