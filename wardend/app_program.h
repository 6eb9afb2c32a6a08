// What the wardend program (and its modules above these) provides to the feature modules.
#pragma once

#include "app_context.h"

// 1 in simulation mode: no alarms of the measures, no reboot for lack of INFORMs.
inline int app_is_simulation() { return app_ctx.simulation ? 1 : 0; }
// Stop the modem tasks; power the slot modems down.
void app_modem_stop_tasks();
void app_modem_power_down_all();
