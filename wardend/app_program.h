// What the wardend program (and its modules above these) provides to the feature modules.
#pragma once

// 1 in simulation mode: no alarms of the measures, no reboot for lack of INFORMs.
int app_is_simulation();
// Stores internal.appstate = state, saves the store and the statistics.
void app_close_context(int state);
// Stop the modem tasks; power the slot modems down.
void app_modem_stop_tasks();
void app_modem_power_down_all();
