// The context's simulation flag as the feature modules read it (set by the program's context set-up).
#pragma once

#include "app_context.h"

// 1 in simulation mode: no alarms of the measures, no reboot for lack of INFORMs.
inline int app_is_simulation() { return app_ctx.simulation ? 1 : 0; }
