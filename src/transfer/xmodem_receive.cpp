#include "transfer/xmodem_receive.h"

USHORT XModemReceive(const char*) { return 1; }
