/*
 * Keeps wardend's Ethernet, Wi-Fi, cellular, NTP and bearer-order settings in step with the
 * settings service, over synchronous calls on the system bus. A getter decodes the service's
 * answer into copies the caller owns or buffers the caller supplied. A setter first reads what the
 * service holds and stops there if it matches; otherwise it takes a client id, sends its changes
 * under that id and ends with ApplyModifications, without which it does not report success. In the
 * other direction, the service's change signal arrives on a GLib main-loop task and is passed to
 * the ConnMan, oFono or NTP handler. One cancellable is shared by the calls, so stopping the
 * process can interrupt them.
 */
#include "dbus_tconf.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app_config.h"
#include "app_log.h"
#include "settingsbus.h"
#include "vos_thread.h"

// proxy stays null if its creation failed in wardendDbusTconfInit; such a context still has to be
// released, and usable() keeps the getters and setters from calling through it.
struct app_tconf {
  ComVarnexTrelimConf* proxy;
  // GLib handler ids are non-zero, so 0 means that no handler was connected and release has
  // nothing to disconnect.
  gulong changed_id;
};

namespace {

constexpr unsigned DBUS_LOOP_PRIORITY = 6;
constexpr size_t DBUS_LOOP_STACK = 262144;
constexpr size_t TEXT_MAX = 15;   // addresses and name servers

// Null until wardendDbusCommonInit and again after wardendDbusCommonRelease, which makes a second
// release do nothing.
GMainLoop* loop = nullptr;
app_tconf* process_context = nullptr;

// Blocks in g_main_loop_run until wardendDbusCommonRelease quits the loop. It reads the shared
// pointer, so the loop must exist before this task is created.
uint32_t _dbus_mainloop(vos_thread_t*, void*) {
  APP_INFO("Thread created\n");
  g_main_loop_run(loop);
  APP_INFO("Thread ends\n");
  return 0;
}

// Runs on the main-loop task, so a slow handler here holds up the delivery of every later signal.
// The number selects who is told: 2 ConnMan, 1 oFono, 0 NTP; any other value is logged and
// dropped.
void onConfigurationChanged(ComVarnexTrelimConf*, gint daemon, gpointer) {
  APP_INFO("daemon:%d\n", daemon);
  switch (daemon) {
    case 2: app_connman_configuration_changed(); break;
    case 1: app_ofono_configuration_changed(); break;
    case 0: app_ntp_configuration_changed(); break;
    default: break;
  }
}

bool usable(const app_tconf* ctx) {
  if (ctx == nullptr || ctx->proxy == nullptr) {
    APP_ERROR("Wrong parameter pContext\n");
    return false;
  }
  return true;
}

// Turns null into an empty string, so that in comparisons an absent text equals an empty one. The
// result is a temporary: its c_str() may be used inside the same full expression, as the calls
// below do, but must not be kept in a variable.
std::string text(const char* s) { return s ? s : ""; }

// What every call carries: cancelled when the process stops.
GCancellable* bus_stop() { return wardendDbusCancellable(); }

// Copies at most TEXT_MAX characters of s into out (room TEXT_MAX + 1).
void copy_short(char* out, const char* s) { snprintf(out, TEXT_MAX + 1, "%s", s ? s : ""); }

// The D-Bus error of a failed call, logged once, then freed.
int failed(const char* format, GError* error) {
  // The error arrives by value, so clearing it frees the object but leaves the caller's own
  // pointer dangling. After failed() a caller must return or at least never pass that pointer to
  // another call.
  APP_ERROR("%s: %s\n", format, error ? error->message : "?");
  g_clear_error(&error);
  return DBUS_TCONF_CALL_FAILED;
}

// The id ties together one round of changes: the delete and set calls of a setter and its final
// apply() must all carry the same one.
int client_id(app_tconf* ctx, gint* id) {
  GError* error = nullptr;
  if (!com_varnex_trelim_conf_call_get_client_id_sync(ctx->proxy, id, bus_stop(), &error))
    return failed("Error calling Tconf method GetClientId", error);
  return DBUS_TCONF_OK;
}

// Last step of each setter, reached only if the steps whose failure counts have succeeded; a
// failed deletion is only logged and does not prevent it.
int apply(app_tconf* ctx, gint id) {
  GError* error = nullptr;
  if (!com_varnex_trelim_conf_call_apply_modifications_sync(ctx->proxy, id, bus_stop(), &error))
    return failed("Error calling Tconf method ApplyModifications", error);
  return DBUS_TCONF_OK;
}

// Every service name of one ConnMan kind; false when the read failed (logged at info level:
// the configuration then counts as different).
bool connman_services(app_tconf* ctx, bool wifi, GVariant** services) {
  GError* error = nullptr;
  // Both generated methods return a list whose entries start with the service name, which lets
  // delete_connman_services treat the two kinds alike.
  const bool ok =
      wifi ? com_varnex_trelim_conf_call_get_connman_wifi_services_sync(ctx->proxy, services, bus_stop(), &error)
           : com_varnex_trelim_conf_call_get_connman_ethernet_services_sync(ctx->proxy, services, bus_stop(), &error);
  if (!ok) {
    APP_INFO("Error calling Tconf method %s: %s\n", wifi ? "GetConnmanWifiServices" : "GetConnmanEthernetServices",
             error->message);
    g_clear_error(&error);
    *services = nullptr;
  }
  return ok;
}

// Whether the settings service holds exactly one service of the kind (its list in *services
// all the same, null when the read failed): the one a set compares with what it is asked.
bool one_connman_service(app_tconf* ctx, bool wifi, GVariant** services) {
  if (!connman_services(ctx, wifi, services)) return false;
  // With zero entries there is nothing to compare, and with two or more the setter wants to end up
  // with one, so both cases go on to the rewrite. For example, two stored Ethernet services are
  // both deleted and a single one is written.
  const gsize n = g_variant_n_children(*services);
  if (n == 1) return true;
  const char* kind = wifi ? "wifi" : "eth";
  APP_DEBUG("%d %s services in tconf. Will modify %s configuration\n", static_cast<int>(n), kind, kind);
  return false;
}

// Asks for the deletion of each listed service under the caller's id. A null list, left by a
// failed read, means there is nothing known to delete. A refused deletion is logged and the loop
// goes on, so one stubborn entry does not block the new configuration.
void delete_connman_services(app_tconf* ctx, gint id, GVariant* services) {
  if (services == nullptr) return;
  GVariantIter it;
  g_variant_iter_init(&it, services);
  GVariant* item;
  while ((item = g_variant_iter_next_value(&it)) != nullptr) {
    const gchar* name = nullptr;
    // "&s" borrows the name from item instead of copying it, so item may be released only after
    // the delete call has used it.
    g_variant_get_child(item, 0, "&s", &name);
    GError* error = nullptr;
    if (!com_varnex_trelim_conf_call_del_connman_service_sync(ctx->proxy, id, name, bus_stop(), &error)) {
      APP_INFO("Error calling Tconf method DelConnmanService(%i, %s): %s\n", id, name, error->message);
      g_clear_error(&error);
    }
    g_variant_unref(item);
  }
}

// A list the settings service answers to call (a generated method: proxy, answer, cancellable,
// error), decoded a child at a time into an array the caller frees; none when the list is
// empty or the allocation fails.
template <typename Record, typename Call, typename Decode>
int read_list(app_tconf* ctx, Record** records, int* count, Call call, const char* failure, Decode decode) {
  // The outputs are reset before the call, so after a D-Bus failure the caller sees a null array
  // and a count of 0, not stale values.
  if (!usable(ctx) || !records || !count) return DBUS_TCONF_BAD_ARGUMENT;
  *records = nullptr;
  *count = 0;
  GVariant* list = nullptr;
  GError* error = nullptr;
  if (!call(ctx->proxy, &list, bus_stop(), &error)) return failed(failure, error);
  const gsize n = g_variant_n_children(list);
  *records = n == 0 ? nullptr : static_cast<Record*>(calloc(n, sizeof(Record)));
  if (*records != nullptr) {
    // decode must copy each text it keeps, because the answer that the decoded pointers refer to
    // is released right after this loop. The caller therefore frees the texts of each record as
    // well as the array.
    for (gsize i = 0; i < n; ++i) (*records)[i] = decode(list, i);
    *count = static_cast<int>(n);
  }
  g_variant_unref(list);
  return DBUS_TCONF_OK;
}

// Whether a list the settings service answered holds count children, each equal to ours.
template <typename Equal>
bool list_equals(GVariant* list, int count, Equal equal) {
  // Counts are compared first, so equal() is never asked for an index outside either list. The
  // comparison goes position by position: the same records in another order count as different and
  // cause a rewrite.
  if (static_cast<int>(g_variant_n_children(list)) != count) return false;
  for (int i = 0; i < count; ++i)
    if (!equal(list, i)) return false;
  return true;
}

// The records the settings service answers, decoded in one place each. Texts point into the
// answer and live as long as it.
struct ethernet_record {
  const gchar *name, *address, *netmask, *gateway;
  const gchar *dns1, *dns2;   // null when the service lists fewer name servers
};
ethernet_record ethernet_record_at(GVariant* list, gsize i) {
  ethernet_record r{};
  const gchar* reserved;
  GVariantIter* dns = nullptr;
  // The format must match the entry's D-Bus type exactly. The fifth text is read only to step over
  // it, and "as" yields a heap iterator that has to be freed here.
  g_variant_get_child(list, i, "(&s&s&s&s&sas)", &r.name, &r.address, &r.netmask, &r.gateway, &reserved, &dns);
  // The second server is tried only if there was a first; a missing one keeps the null from the
  // zeroed record. With three servers listed, the third is ignored.
  if (g_variant_iter_next(dns, "&s", &r.dns1)) g_variant_iter_next(dns, "&s", &r.dns2);
  g_variant_iter_free(dns);
  return r;
}

struct wifi_record {
  const gchar *name, *ssid, *passphrase;
};
wifi_record wifi_record_at(GVariant* list, gsize i) {
  wifi_record r{};
  g_variant_get_child(list, i, "(&s&s&s)", &r.name, &r.ssid, &r.passphrase);
  return r;
}

// An oFono context; the two bytes after the texts are the service's own.
struct gsm_record {
  const gchar *mcc, *mnc, *apn, *user, *password;
};
gsm_record gsm_record_at(GVariant* list, gsize i) {
  gsm_record r{};
  guchar reserved1, reserved2;
  // The two bytes need somewhere to go because the format has to cover the whole tuple; they are
  // dropped and so play no part in comparisons.
  g_variant_get_child(list, i, "(&s&s&s&s&syy)", &r.mcc, &r.mnc, &r.apn, &r.user, &r.password, &reserved1,
                      &reserved2);
  return r;
}

struct ntp_record {
  const gchar* server;
  gint period;
};
ntp_record ntp_record_at(GVariant* list, gsize i) {
  ntp_record r{};
  gint reserved;
  g_variant_get_child(list, i, "(&sii)", &r.server, &r.period, &reserved);
  return r;
}

// The settings service holds what was asked already: nothing is written.
int unchanged(int* changed) {
  APP_DEBUG("tconf configuration already ok\n");
  *changed = 0;
  return DBUS_TCONF_OK;
}

// An empty result can mean a failed call or a list that is really empty, so the caller must look
// at *error to tell them apart.
std::vector<guchar> preferred_techs(app_tconf* ctx, GError** error) {
  std::vector<guchar> techs;
  GVariant* reply =
      wardendDbusCall(G_DBUS_PROXY(ctx->proxy), "GetConnmanPreferredTechs", nullptr, G_VARIANT_TYPE("(ay)"), error);
  if (reply == nullptr) return techs;
  GVariant* list = g_variant_get_child_value(reply, 0);
  gsize n = 0;
  // The array is borrowed from list and is therefore copied into the vector before list and reply
  // are released. The element size of 1 matches the "y" of "(ay)".
  const guchar* bytes = static_cast<const guchar*>(g_variant_get_fixed_array(list, &n, 1));
  techs.assign(bytes, bytes + n);
  g_variant_unref(list);
  g_variant_unref(reply);
  return techs;
}

}  // namespace

app_tconf* wardendDbusTconfContext() { return process_context; }

GCancellable* wardendDbusCancellable() {
  // Created on first use, with C++ guaranteeing a single initialisation even if several threads
  // arrive together, and kept for the life of the process. It is never reset, so cancelling is
  // final.
  static GCancellable* const cancellable = g_cancellable_new();
  return cancellable;
}

void wardendDbusCancelCalls() { g_cancellable_cancel(wardendDbusCancellable()); }

GVariant* wardendDbusCall(GDBusProxy* proxy, const char* method, GVariant* parameters, const GVariantType* reply_type,
                          GError** error) {
  // Goes straight to the connection, with the proxy supplying only the destination, path and
  // interface. A floating parameters value is consumed by the call, and a non-null answer belongs
  // to the caller, who must unref it.
  return g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                                     g_dbus_proxy_get_object_path(proxy), g_dbus_proxy_get_interface_name(proxy),
                                     method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, DBUS_CALL_TIMEOUT_MS,
                                     bus_stop(), error);
}

int wardendDbusCommonInit() {
  // The null context selects GLib's default main context. The loop is made before the task because
  // the task uses it as soon as it starts.
  loop = g_main_loop_new(nullptr, FALSE);
  if (loop == nullptr) {
    APP_ERROR("Error creating main loop\n");
    return DBUS_TCONF_CALL_FAILED;
  }
  if (vos_os_create_thread_stack(_dbus_mainloop, DBUS_LOOP_PRIORITY, "_dbus_mainloop", nullptr, DBUS_LOOP_STACK) ==
      nullptr) {
    // The loop is kept when the task can't be created; wardendDbusCommonRelease still frees it.
    APP_ERROR("Error creating main loop task\n");
    return DBUS_TCONF_CALL_FAILED;
  }
  return DBUS_TCONF_OK;
}

void wardendDbusCommonRelease() {
  if (loop == nullptr) return;
  g_main_loop_quit(loop);
  g_main_loop_unref(loop);
  loop = nullptr;
}

int wardendDbusTconfInit(app_tconf** context) {
  if (context == nullptr) {
    APP_ERROR("Wrong parameter pContext\n");
    return DBUS_TCONF_BAD_ARGUMENT;
  }
  app_tconf* ctx = static_cast<app_tconf*>(calloc(1, sizeof(app_tconf)));
  if (ctx == nullptr) {
    APP_ERROR("Wrong parameter pContext\n");
    return DBUS_TCONF_BAD_ARGUMENT;
  }
  *context = ctx;
  // Both the caller and wardendDbusTconfContext get the context before its proxy exists. If the
  // proxy then fails, the context stays allocated and must still go through
  // wardendDbusTconfRelease.
  process_context = ctx;
  GError* error = nullptr;
  // The interface has no properties: loading them would only be one more call to wait for.
  ctx->proxy =
      com_varnex_trelim_conf_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES,
                                                    DBUS_TCONF_NAME, DBUS_TCONF_PATH, bus_stop(), &error);
  if (ctx->proxy == nullptr) return failed("Error getting Tconf client", error);
  // The generated calls wait for the proxy's default time-out, and check each answer's type
  // against the interface they were generated from.
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(ctx->proxy), DBUS_CALL_TIMEOUT_MS);
  // GDBus emits a proxy's signals in the main context that was the thread's default when the proxy
  // was created, so Init must run on a thread without a main context of its own for the loop task
  // to receive them.
  ctx->changed_id = g_signal_connect(ctx->proxy, "configuration-changed", G_CALLBACK(onConfigurationChanged), ctx);
  return DBUS_TCONF_OK;
}

void wardendDbusTconfRelease(app_tconf** context) {
  if (context == nullptr || *context == nullptr) return;
  app_tconf* ctx = *context;
  if (ctx->proxy != nullptr) {
    // Disconnecting first ensures the handler is no longer attached even if something else still
    // holds a reference to the proxy.
    if (ctx->changed_id) g_signal_handler_disconnect(ctx->proxy, ctx->changed_id);
    g_object_unref(ctx->proxy);
  }
  // A newer context may have replaced this one as the process's client; in that case it is left in
  // place.
  if (process_context == ctx) process_context = nullptr;
  free(ctx);
  *context = nullptr;
}

int wardendDbusTconfGetEthernetService(app_tconf* ctx, int* method, char* address, char* netmask, char* gateway,
                                       char* dns1, char* dns2) {
  if (!usable(ctx) || !method || !address || !netmask || !gateway || !dns1 || !dns2) return DBUS_TCONF_BAD_ARGUMENT;
  GVariant* services = nullptr;
  GError* error = nullptr;
  if (!com_varnex_trelim_conf_call_get_connman_ethernet_services_sync(ctx->proxy, &services, bus_stop(), &error))
    return failed("Error calling Tconf method GetConnmanEthernetServices", error);
  // From here on the outputs are defined: unless a static address is found, they say method 1 with
  // empty texts. That covers an empty list, a "dhcp" entry, and an "off" entry, which also returns
  // DBUS_TCONF_NOT_FOUND. If the call itself failed, they were not touched.
  address[0] = netmask[0] = gateway[0] = dns1[0] = dns2[0] = 0;
  int rc = DBUS_TCONF_OK;
  *method = 1;
  if (g_variant_n_children(services) > 0) {
    const ethernet_record r = ethernet_record_at(services, 0);
    if (strcmp(r.address, "off") == 0) {
      APP_ERROR("Error tconf service (%s) is off\n", r.name);
      rc = DBUS_TCONF_NOT_FOUND;
    } else if (strcmp(r.address, "dhcp") != 0) {
      *method = 2;
      copy_short(address, r.address);
      copy_short(netmask, r.netmask);
      copy_short(gateway, r.gateway);
      if (r.dns1) copy_short(dns1, r.dns1);
      if (r.dns2) copy_short(dns2, r.dns2);
    }
  }
  g_variant_unref(services);
  return rc;
}

// Only values are compared, not the stored service's name, so matching settings under another name
// count as unchanged. *changed is written only on success: 0 if nothing was needed, 1 after the
// apply.
int wardendDbusTconfSetEthernetService(app_tconf* ctx, int method, const char* address, const char* netmask,
                                       const char* gateway, const char* dns1, const char* dns2, int* changed) {
  if (!usable(ctx) || changed == nullptr) return DBUS_TCONF_BAD_ARGUMENT;
  GVariant* services = nullptr;
  bool equal = false;
  if (one_connman_service(ctx, false, &services)) {
    const ethernet_record r = ethernet_record_at(services, 0);
    APP_INFO("tconf:%s,%s,%s,%s,%s. wardend:%d, %s, %s, %s, %s, %s\n", r.address, r.netmask, r.gateway,
             text(r.dns1).c_str(), text(r.dns2).c_str(), method, text(address).c_str(), text(netmask).c_str(),
             text(gateway).c_str(), text(dns1).c_str(), text(dns2).c_str());
    // For DHCP the address field alone decides, since the other fields carry no settings then. For
    // manual configuration all five texts must match. Any other method never matches and is
    // written below as DHCP.
    if (method == 1)
      equal = strcmp(r.address, "dhcp") == 0;
    else if (method == 2)
      equal = text(address) == r.address && text(netmask) == r.netmask && text(gateway) == r.gateway &&
              text(dns1) == text(r.dns1) && text(dns2) == text(r.dns2);
  }
  if (equal) {
    g_variant_unref(services);
    return unchanged(changed);
  }
  gint id = 0;
  int rc = client_id(ctx, &id);
  if (rc == DBUS_TCONF_OK) {
    // The names come from the list read for the comparison, so services has to stay alive until
    // these deletions are done.
    delete_connman_services(ctx, id, services);
    std::vector<const gchar*> servers;
    if (method == 2) {
      if (dns1 && *dns1) servers.push_back(dns1);
      if (dns2 && *dns2) servers.push_back(dns2);
    }
    // The generated call takes a null-terminated string array. DHCP sends just the terminator, an
    // empty list; one given server sends that server and the terminator.
    servers.push_back(nullptr);
    const bool dhcp = method != 2;
    GError* error = nullptr;
    if (!com_varnex_trelim_conf_call_set_connman_ethernet_service_sync(
            ctx->proxy, id, DBUS_TCONF_ETH_SERVICE, dhcp ? "dhcp" : text(address).c_str(),
            dhcp ? "" : text(netmask).c_str(), dhcp ? "" : text(gateway).c_str(), "", servers.data(), bus_stop(),
            &error))
      rc = failed("Error calling Tconf method SetConnmanEthernetService", error);
    else
      rc = apply(ctx, id);
  }
  // Null if the earlier read failed, in which case the set went ahead without deleting anything.
  if (services) g_variant_unref(services);
  if (rc != DBUS_TCONF_OK) return rc;
  *changed = 1;
  APP_INFO("ethernet conf set: %s, %s, %s, [%s,%s]\n", method == 2 ? text(address).c_str() : "dhcp",
           text(netmask).c_str(), text(gateway).c_str(), text(dns1).c_str(), text(dns2).c_str());
  return DBUS_TCONF_OK;
}

int wardendDbusTconfGetFirstWifiService(app_tconf* ctx, char** ssid, char** passphrase) {
  if (!usable(ctx) || !ssid || !passphrase) return DBUS_TCONF_BAD_ARGUMENT;
  *ssid = *passphrase = nullptr;
  GVariant* services = nullptr;
  GError* error = nullptr;
  if (!com_varnex_trelim_conf_call_get_connman_wifi_services_sync(ctx->proxy, &services, bus_stop(), &error))
    return failed("Error calling Tconf method GetConnmanWifiServices", error);
  if (g_variant_n_children(services) > 0) {
    // Only the first entry is used. Both texts are duplicated because the record points into the
    // answer released below; the caller frees them.
    const wifi_record r = wifi_record_at(services, 0);
    *ssid = strdup(r.ssid);
    *passphrase = strdup(r.passphrase);
  }
  g_variant_unref(services);
  return DBUS_TCONF_OK;
}

int wardendDbusTconfSetWifiService(app_tconf* ctx, const char* ssid, const char* passphrase, int* changed) {
  if (!usable(ctx)) return DBUS_TCONF_BAD_ARGUMENT;
  if (ssid == nullptr || passphrase == nullptr || changed == nullptr) {
    APP_ERROR("Wrong parameter (any except context)\n");
    return DBUS_TCONF_BAD_ARGUMENT;
  }
  GVariant* services = nullptr;
  bool equal = false;
  if (one_connman_service(ctx, true, &services)) {
    const wifi_record r = wifi_record_at(services, 0);
    equal = strcmp(r.ssid, ssid) == 0 && strcmp(r.passphrase, passphrase) == 0;
  }
  if (equal) {
    g_variant_unref(services);
    return unchanged(changed);
  }
  gint id = 0;
  int rc = client_id(ctx, &id);
  if (rc == DBUS_TCONF_OK) {
    delete_connman_services(ctx, id, services);
    GError* error = nullptr;
    // An empty SSID means no Wi-Fi: the stored services have been deleted, nothing is added, and
    // the deletions still have to be applied, so rc stays at success.
    if (*ssid == 0) {
      APP_ERROR("Empty SSID, don't add any wifi configuration\n");
    } else if (!com_varnex_trelim_conf_call_set_connman_wifi_service_sync(ctx->proxy, id, DBUS_TCONF_WIFI_SERVICE, ssid,
                                                                          passphrase, bus_stop(), &error)) {
      rc = failed("Error calling Tconf method SetConnmanWifiService", error);
    }
    if (rc == DBUS_TCONF_OK) rc = apply(ctx, id);
  }
  if (services) g_variant_unref(services);
  if (rc != DBUS_TCONF_OK) return rc;
  *changed = 1;
  APP_INFO("wifi conf set: %s\n", ssid);
  return DBUS_TCONF_OK;
}

int wardendDbusTconfGetGsmContexts(app_tconf* ctx, app_gsm_context** records, int* count) {
  return read_list(ctx, records, count, com_varnex_trelim_conf_call_get_ofono_contexts_sync,
                   "Error calling Tconf method GetOfonoContexts", [](GVariant* list, gsize i) {
                     const gsm_record r = gsm_record_at(list, i);
                     // The initialisers are positional and must follow the field order of
                     // app_gsm_context. Each text is a separate heap copy that the caller frees.
                     return app_gsm_context{strdup(r.mcc), strdup(r.mnc), strdup(r.apn), strdup(r.user),
                                            strdup(r.password)};
                   });
}

// Replaces the whole list of contexts and does not merge. A count of 0 therefore removes every
// stored context, or changes nothing if there was none.
int wardendDbusTconfSetGsmContexts(app_tconf* ctx, const app_gsm_context* records, int count, int* changed) {
  if (!usable(ctx) || changed == nullptr || (count > 0 && records == nullptr)) return DBUS_TCONF_BAD_ARGUMENT;
  GVariant* contexts = nullptr;
  GError* error = nullptr;
  if (!com_varnex_trelim_conf_call_get_ofono_contexts_sync(ctx->proxy, &contexts, bus_stop(), &error))
    return failed("Error calling Tconf method GetOfonoContexts", error);
  if (list_equals(contexts, count, [records](GVariant* list, int i) {
        const gsm_record r = gsm_record_at(list, i);
        return text(records[i].mcc) == r.mcc && text(records[i].mnc) == r.mnc && text(records[i].apn) == r.apn &&
               text(records[i].login) == r.user && text(records[i].password) == r.password;
      })) {
    g_variant_unref(contexts);
    return unchanged(changed);
  }
  gint id = 0;
  int rc = client_id(ctx, &id);
  // r.mcc and r.mnc, the pair that names the context to delete, point into contexts, so the list
  // is released only after this loop.
  for (gsize i = 0; rc == DBUS_TCONF_OK && i < g_variant_n_children(contexts); ++i) {
    const gsm_record r = gsm_record_at(contexts, i);
    if (!com_varnex_trelim_conf_call_del_ofono_context_sync(ctx->proxy, id, r.mcc, r.mnc, bus_stop(), &error)) {
      APP_INFO("Error calling Tconf method DelOfonoContext(%i, %s,%s): %s\n", id, r.mcc, r.mnc, error->message);
      // GLib requires the error pointer to be null on entry to a call, and this one is reused by
      // the next deletion and by the set calls below.
      g_clear_error(&error);
    }
  }
  g_variant_unref(contexts);
  for (int i = 0; rc == DBUS_TCONF_OK && i < count; ++i) {
    const app_gsm_context& r = records[i];
    APP_INFO("gsm context: %s, %s, %s, %s\n", text(r.mcc).c_str(), text(r.mnc).c_str(), text(r.apn).c_str(),
             text(r.login).c_str());
    // The two zeros fill the trailing bytes that gsm_record_at reads and drops. The loop condition
    // tests rc, so the first failure ends the loop and also skips the apply.
    if (!com_varnex_trelim_conf_call_set_ofono_context_sync(ctx->proxy, id, text(r.mcc).c_str(), text(r.mnc).c_str(),
                                                            text(r.apn).c_str(), text(r.login).c_str(),
                                                            text(r.password).c_str(), 0, 0, bus_stop(), &error))
      rc = failed("Error calling Tconf method SetOfonoContext", error);
  }
  if (rc == DBUS_TCONF_OK) rc = apply(ctx, id);
  if (rc != DBUS_TCONF_OK) return rc;
  *changed = 1;
  APP_INFO("gsm context conf set\n");
  return DBUS_TCONF_OK;
}

int wardendDbusTconfGetNtpServers(app_tconf* ctx, app_ntp_server** list, int* count) {
  return read_list(ctx, list, count, com_varnex_trelim_conf_call_get_ntp_internet_servers_sync,
                   "Error calling Tconf method GetNtpInternetServers", [](GVariant* answered, gsize i) {
                     const ntp_record r = ntp_record_at(answered, i);
                     return app_ntp_server{strdup(r.server), r.period};
                   });
}

int wardendDbusTconfSetNtpServers(app_tconf* ctx, const app_ntp_server* list, int count, int* changed) {
  if (!usable(ctx) || changed == nullptr || (count > 0 && list == nullptr)) return DBUS_TCONF_BAD_ARGUMENT;
  GVariant* servers = nullptr;
  GError* error = nullptr;
  if (!com_varnex_trelim_conf_call_get_ntp_internet_servers_sync(ctx->proxy, &servers, bus_stop(), &error))
    return failed("Error calling Tconf method GetNtpInternetServers", error);
  const bool equal = list_equals(servers, count, [list](GVariant* answered, int i) {
    const ntp_record r = ntp_record_at(answered, i);
    return text(list[i].server) == r.server && list[i].period == r.period;
  });
  // The comparison is finished and nothing is deleted entry by entry here, so the old answer can
  // go before the new list is built.
  g_variant_unref(servers);
  if (equal) return unchanged(changed);
  gint id = 0;
  int rc = client_id(ctx, &id);
  if (rc == DBUS_TCONF_OK) {
    GVariantBuilder b;
    // Giving the full type, not just "an array", lets the builder produce a valid empty list when
    // count is 0. Setting that list clears the servers, as the call replaces them all at once.
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sii)"));
    for (int i = 0; i < count; ++i) g_variant_builder_add(&b, "(sii)", text(list[i].server).c_str(), list[i].period, 0);
    if (!com_varnex_trelim_conf_call_set_ntp_internet_servers_sync(ctx->proxy, id, g_variant_builder_end(&b),
                                                                  bus_stop(), &error))
      rc = failed("Error calling SetNtpInternetServers", error);
    else
      rc = apply(ctx, id);
  }
  if (rc != DBUS_TCONF_OK) return rc;
  *changed = 1;
  APP_INFO("NTP servers set\n");
  return DBUS_TCONF_OK;
}

// Turns the service's list of technology codes, 0 Ethernet, 1 Wi-Fi and 2 cellular, into a rank
// for each. The list {2, 0} gives cellular 1 and Ethernet 2, and Wi-Fi, being absent, gets the
// next free rank, 3.
int wardendDbusTconfGetBearerPriority(app_tconf* ctx, int* ethernet, int* wifi, int* gsm) {
  if (!usable(ctx) || !ethernet || !wifi || !gsm) return DBUS_TCONF_BAD_ARGUMENT;
  GError* error = nullptr;
  const std::vector<guchar> techs = preferred_techs(ctx, &error);
  if (error != nullptr) return failed("Error calling Tconf method GetConnmanPreferredTechs", error);
  // 0 marks a technology not seen yet, which works because ranks start at 1. It also makes the
  // first occurrence win if a code is repeated.
  int position[3] = {0, 0, 0};
  for (size_t i = 0; i < techs.size(); ++i) {
    // An unknown code is skipped but still uses up its position: {5, 1} gives Wi-Fi 2, then
    // Ethernet 3 and cellular 4, so a rank can exceed 3.
    if (techs[i] > 2)
      APP_ERROR("unknown tech: %d at %d pos\n", techs[i], static_cast<int>(i));
    else if (position[techs[i]] == 0)
      position[techs[i]] = static_cast<int>(i) + 1;
  }
  // Technologies the list leaves out come after it, in the order Ethernet, Wi-Fi, cellular.
  int next = static_cast<int>(techs.size()) + 1;
  for (int& p : position)
    if (p == 0) p = next++;
  *ethernet = position[0];
  *wifi = position[1];
  *gsm = position[2];
  return DBUS_TCONF_OK;
}

int wardendDbusTconfSetBearerPriority(app_tconf* ctx, int ethernet, int wifi, int gsm, int* changed) {
  if (!usable(ctx) || changed == nullptr) return DBUS_TCONF_BAD_ARGUMENT;
  int e = 0, w = 0, g = 0;
  const int rc_get = wardendDbusTconfGetBearerPriority(ctx, &e, &w, &g);
  if (rc_get != DBUS_TCONF_OK) return rc_get;
  // The arguments are compared as exact ranks, so a request is recognised as unchanged only if it
  // is numbered the way the getter numbers it.
  if (e == ethernet && w == wifi && g == gsm) return unchanged(changed);
  gint id = 0;
  int rc = client_id(ctx, &id);
  if (rc != DBUS_TCONF_OK) return rc;
  // Sorted by priority, smaller first; equal priorities keep Ethernet, Wi-Fi, cellular.
  std::vector<std::pair<int, guchar>> order = {{ethernet, 0}, {wifi, 1}, {gsm, 2}};
  // Ranks 2, 3, 1 for Ethernet, Wi-Fi and cellular sort to the codes {2, 0, 1}, which the getter
  // reads back as 2, 3, 1.
  std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
  guchar bytes[3] = {order[0].second, order[1].second, order[2].second};
  GVariant* techs = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, 3, 1);
  GError* error = nullptr;
  // "@ay" inserts the ready-made array as it is. The floating values built here are consumed by
  // the call, so only the reply, an empty tuple, is left to release.
  GVariant* reply = wardendDbusCall(G_DBUS_PROXY(ctx->proxy), "SetConnmanPreferredTechs",
                                    g_variant_new("(i@ay)", id, techs), G_VARIANT_TYPE("()"), &error);
  if (reply == nullptr) return failed("Error calling Tconf method SetConnmanPreferredTechs", error);
  g_variant_unref(reply);
  rc = apply(ctx, id);
  if (rc != DBUS_TCONF_OK) return rc;
  *changed = 1;
  APP_INFO("bearer priority set: %d, %d, %d\n", ethernet, wifi, gsm);
  return DBUS_TCONF_OK;
}
