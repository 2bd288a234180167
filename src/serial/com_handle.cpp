/*
 * Defines the shared port handle, which is zero until assigned.
 */
#include "serial/com_handle.h"

HFILE ComHandle;
