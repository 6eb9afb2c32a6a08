#include "app_context.h"

#include "app_log.h"
#include "vos_mem.h"
#include "vos_thread.h"
#include "vos_var.h"

app_context app_ctx;

void app_itf_link_up(int32_t znet) {
  app_ctx.link_znet = znet;
  uint32_t links = 0;
  vos_var_get_u32("internal.applink", &links);
  vos_var_set_u32("internal.applink", links + 1);
  vos_var_save();
  app_ctx.features.link_up();
  if (app_ctx.scheduler) return;
  if (!app_ctx.features.scheduler_task) {
    APP_ERROR("no scheduler task in this program\n");
    return;
  }
  vos_thread_t* t = vos_os_create_thread_stack(app_ctx.features.scheduler_task, APP_SCHEDULER_PRIORITY,
                                               "_start_action", nullptr, APP_SCHEDULER_STACK);
  if (!t) {
    APP_ERROR("scheduler task not started\n");
    return;
  }
  app_ctx.scheduler = t;
}

int app_scheduler_send_msg(uint8_t code) {
  vos_thread_t* t = app_ctx.scheduler;
  if (!t) return -1;
  uint8_t* message = nullptr;
  if (!vos_os_calloc(&message, APP_SCHEDULER_MSG_SIZE)) return -1;
  message[0] = code;
  if (vos_os_send_msg_to_thread(t, message) != 1) {
    vos_os_free(&message);
    APP_ERROR("scheduler message %d not queued\n", code);
    return -1;
  }
  return 0;
}
