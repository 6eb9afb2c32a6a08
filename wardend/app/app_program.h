// What the wardend program (and its modules above these) provides to the feature modules.
#pragma once

#include "app_context.h"

// 1 in simulation mode: no alarms of the measures, no reboot for lack of INFORMs.
inline int app_is_simulation() { return app_ctx.simulation ? 1 : 0; }
