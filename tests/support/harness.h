// SPDX-License-Identifier: MIT
// Everything the end-to-end tests use, in one include.
#pragma once

#include "support/byte_patterns.h"
#include "support/child_process.h"
#include "support/console_text.h"
#include "support/far_end.h"
#include "support/fd_io.h"
#include "support/program_checks.h"
#include "support/session.h"
#include "support/temp_dir.h"
