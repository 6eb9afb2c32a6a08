// The whole vos library in one include, for the programs that use most of it.
#pragma once

#include "vos_base64.h"
#include "vos_bxml.h"
#include "vos_cond.h"
#include "vos_fs.h"
#include "vos_mem.h"
#include "vos_parser.h"
#include "vos_ping.h"
#include "vos_queue.h"
#include "vos_str.h"
#include "vos_system.h"
#include "vos_thread.h"
#include "vos_time.h"
#include "vos_timer.h"
#include "vos_trace.h"
