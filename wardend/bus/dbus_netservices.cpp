/*
 * Holds the D-Bus clients for ConnMan and oFono on the system bus. Each init makes a manager
 * proxy, asks it for its objects and builds further proxies on the first suitable path. From then
 * on ConnMan's property signals carry Ethernet settings into the stored variables, while oFono's
 * registration properties are fetched on request. The caller gets the context before the first bus
 * call, so it must be released even after a failed init. Results are 0 for success, 1 for a bad
 * argument or no memory, 2 for a D-Bus failure and 4 for nothing found.
 */
#include "dbus_netservices.h"

#include <gio/gio.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app_log.h"
#include "app_snmp_param.h"
#include "dbus_tconf.h"

// Owns a reference to each proxy. service is null when no Ethernet service was found, and
// changed_id means something only when service is set.
struct app_connman {
  GDBusProxy* manager;
  GDBusProxy* service;
  gulong changed_id;
};

// Filled from top to bottom by wardendDbusOfonoInit, except that modem is set before sim. An init
// that stops early leaves the rest null, which the readers and the release test for.
struct app_ofono {
  GDBusProxy* manager;
  GDBusProxy* sim;
  GDBusProxy* registration;
  GDBusProxy* context;
  char* modem;
};

namespace {

constexpr int OFONO_DEBUG_CALLS = 5;   // calls whose property walk is logged
std::atomic<bool> ofono_error_logged{false};
std::atomic<int> ofono_calls{0};
// Borrowed, not owned: the context of the latest wardendDbusOfonoInit, or null once that context
// is released.
std::atomic<app_ofono*> ofono_process{nullptr};
// Held while the process's client is read through it and while it is released: the scheduler's
// readings may run when the stop releases it.
std::mutex ofono_process_mutex;

// No property cache is loaded, so values have to come from explicit calls such as GetProperties;
// signals are still delivered. The caller owns the proxy, or gets null with error set.
GDBusProxy* proxy(const char* name, const char* path, const char* iface, GError** error) {
  return g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr, name,
                                       path, iface, wardendDbusCancellable(), error);
}

// GetServices and GetModems answer a list of (object path, properties).
const GVariantType* object_list_reply() { return G_VARIANT_TYPE("(a(oa{sv}))"); }

// Logs and frees the error and gives the D-Bus failure code, so callers can return it in one step.
int failed(const char* what, GError* error) {
  APP_ERROR("%s: %s\n", what, error ? error->message : "?");
  g_clear_error(&error);
  return 2;
}

// The first object path of a GetServices / GetModems reply (of object_list_reply's type) that
// begins with pattern (ignoring case, when pattern is given), else null.
std::string first_path(GVariant* reply, const char* pattern, bool log_services) {
  GVariant* list = g_variant_get_child_value(reply, 0);
  std::string found;
  const gsize n = g_variant_n_children(list);
  for (gsize i = 0; i < n; ++i) {
    GVariant* item = g_variant_get_child_value(list, i);
    const gchar* path = nullptr;
    // "&o" borrows the path from item, so it must be copied into found before item is released.
    g_variant_get_child(item, 0, "&o", &path);
    if (log_services) APP_INFO("nbservices: %d, objpath:%s status:%d\n", static_cast<int>(n), path, 0);
    // Only the first match is kept, but the loop goes on so that all paths can be logged. The
    // pattern is compared as a prefix: "/net/connman/service/ethernet_" matches any path that
    // continues after the underscore.
    if (found.empty() && (pattern == nullptr || strncasecmp(path, pattern, strlen(pattern)) == 0)) found = path;
    g_variant_unref(item);
  }
  g_variant_unref(list);
  return found;
}

void update(const char* variable, const char* property, const char* value) {
  APP_INFO("property:%s, val: %s\n", property, value);
  app_snmp_param_update(variable, value);
}

// The text of key in the dictionary, when it holds one; a value of another type is not ours to
// read.
GVariant* lookup_text(GVariant* dictionary, const char* key) {
  // The result is a new reference that the caller must release; null covers both a missing key and
  // another type.
  return g_variant_lookup_value(dictionary, key, G_VARIANT_TYPE_STRING);
}

// GLib delivers this in the main context that was the thread default when the proxy was made, so
// it runs only while that context is being iterated.
void dbusEthServicePropertyChanged(GDBusProxy*, gchar*, gchar* signal, GVariant* params, gpointer) {
  if (strcmp(signal, "PropertyChanged") != 0) return;
  // g_variant_get below requires a value that fits its format string, so the type is checked
  // first.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sv)"))) {
    APP_ERROR("ConnMan PropertyChanged of type %s ignored\n", g_variant_get_type_string(params));
    return;
  }
  const gchar* property = nullptr;
  GVariant* value = nullptr;
  // property points into params and needs no release; value is a new reference, released once at
  // the end whichever branch runs.
  g_variant_get(params, "(&sv)", &property, &value);
  if (strcmp(property, "IPv4.Configuration") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE("a{sv}"))) {
    static const struct {
      const char* key;
      const char* variable;
    } fields[] = {{"Address", "configuration.wan.ethernet.default_ip"},
                  {"Netmask", "configuration.wan.ethernet.default_netmask"},
                  {"Gateway", "configuration.wan.ethernet.default_gw"}};
    // Only "manual" is stored as "2"; other methods, "dhcp" among them, are stored as "1". Without
    // a Method the variable keeps its value.
    if (GVariant* method = lookup_text(value, "Method")) {
      const bool manual = strcmp(g_variant_get_string(method, nullptr), "manual") == 0;
      update("configuration.wan.ethernet.dhcp", "Method", manual ? "2" : "1");
      g_variant_unref(method);
    }
    // A key missing from the dictionary is skipped, so its variable keeps the earlier value
    // instead of being emptied.
    for (const auto& f : fields) {
      if (GVariant* text = lookup_text(value, f.key)) {
        update(f.variable, f.key, g_variant_get_string(text, nullptr));
        g_variant_unref(text);
      }
    }
  } else if (strcmp(property, "Nameservers.Configuration") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE("as"))) {
    // Variables are written only for servers that are listed: an empty list changes neither, and a
    // single server leaves dns2 as it was.
    GVariantIter it;
    g_variant_iter_init(&it, value);
    const gchar* server = nullptr;
    for (int i = 0; g_variant_iter_next(&it, "&s", &server); ++i) {
      APP_INFO("Nameserver: %s\n", server);
      // Every server after the first lands in dns2: the last one listed stays there.
      app_snmp_param_update(i == 0 ? "configuration.wan.ethernet.dns1" : "configuration.wan.ethernet.dns2", server);
    }
  }
  g_variant_unref(value);
}

}  // namespace

int wardendDbusConnmanInit(app_connman** context) {
  if (context == nullptr) {
    APP_ERROR("Wrong parameter pContext\n");
    return 1;
  }
  // Zeroed memory makes the proxies null, which is how wardendDbusConnmanRelease knows what there
  // is to free after an early return.
  app_connman* ctx = static_cast<app_connman*>(calloc(1, sizeof(app_connman)));
  if (ctx == nullptr) return 1;
  *context = ctx;
  GError* error = nullptr;
  ctx->manager = proxy("net.connman", "/", "net.connman.Manager", &error);
  if (ctx->manager == nullptr) return failed("Error getting connman client", error);
  GVariant* reply = wardendDbusCall(ctx->manager, "GetServices", nullptr, object_list_reply(), &error);
  if (reply == nullptr) return failed("Error calling method net_connman_manager_call_get_services_sync", error);
  const std::string path = first_path(reply, "/net/connman/service/ethernet_", true);
  g_variant_unref(reply);
  // No Ethernet service is not a failure: the context stays usable for name lookups, but no
  // handler is connected, and this function does not wait for a service to appear.
  if (path.empty()) return 0;
  APP_INFO("Ethernet service found: %s\n", path.c_str());
  ctx->service = proxy("net.connman", path.c_str(), "net.connman.Service", &error);
  if (ctx->service == nullptr) return failed("Error getting connman service client", error);
  // The id is kept because the release needs it to disconnect this handler.
  ctx->changed_id = g_signal_connect(ctx->service, "g-signal", G_CALLBACK(dbusEthServicePropertyChanged), ctx);
  return 0;
}

// Finds the first service of a kind: prefix "wifi" looks for paths beginning
// "/net/connman/service/wifi_". On 0 the caller owns name and must free() it; on 2 or 4 name is
// left untouched.
int wardendDbusConnmanGetFullServiceName(app_connman* ctx, const char* prefix, char** name) {
  if (ctx == nullptr || ctx->manager == nullptr || prefix == nullptr || name == nullptr) {
    APP_ERROR("Wrong parameter pContext\n");
    return 1;
  }
  char pattern[DBUS_CONNMAN_PATTERN_MAX + 1];
  snprintf(pattern, sizeof pattern, "/net/connman/service/%s_", prefix);
  GError* error = nullptr;
  GVariant* reply = wardendDbusCall(ctx->manager, "GetServices", nullptr, object_list_reply(), &error);
  if (reply == nullptr) return failed("Error calling method net_connman_manager_call_get_services_sync", error);
  const std::string path = first_path(reply, pattern, false);
  g_variant_unref(reply);
  if (path.empty()) return 4;
  *name = strdup(path.c_str());
  return *name ? 0 : 1;
}

// Accepts null and an already released context, since the caller's pointer is cleared at the end.
void wardendDbusConnmanRelease(app_connman** context) {
  if (context == nullptr || *context == nullptr) return;
  app_connman* ctx = *context;
  if (ctx->service) {
    // Disconnect before dropping the reference: if something else still held the proxy, the
    // handler could otherwise be called after the release.
    g_signal_handler_disconnect(ctx->service, ctx->changed_id);
    g_object_unref(ctx->service);
  }
  if (ctx->manager) g_object_unref(ctx->manager);
  free(ctx);
  *context = nullptr;
}

int wardendDbusOfonoInit(app_ofono** context) {
  if (context == nullptr) {
    APP_ERROR("Wrong parameter pContext\n");
    return 1;
  }
  app_ofono* ctx = static_cast<app_ofono*>(calloc(1, sizeof(app_ofono)));
  if (ctx == nullptr) return 1;
  *context = ctx;
  // Published before the proxies exist; until registration is set, a reading through it returns 1.
  ofono_process = ctx;
  GError* error = nullptr;
  ctx->manager = proxy("org.ofono", "/", "org.ofono.Manager", &error);
  if (ctx->manager == nullptr) return failed("Error getting ofono client", error);
  GVariant* reply = wardendDbusCall(ctx->manager, "GetModems", nullptr, object_list_reply(), &error);
  if (reply == nullptr) return failed("Error calling method GetModems", error);
  // Without a pattern the first modem listed is taken. The number logged below is therefore only 0
  // or 1, not a count of modems.
  const std::string modem = first_path(reply, nullptr, false);
  APP_DEBUG("nbModems:%d status:%d modem:%s\n", modem.empty() ? 0 : 1, 0, modem.c_str());
  g_variant_unref(reply);
  // No modem still counts as success; the other proxies stay null, so property readings return 1.
  if (modem.empty()) return 0;
  ctx->modem = strdup(modem.c_str());
  ctx->sim = proxy("org.ofono", modem.c_str(), "org.ofono.SimManager", &error);
  if (ctx->sim == nullptr) return failed("Error getting ofono sim manager client", error);
  APP_DEBUG("Get network registration client, szContext=%s\n", modem.c_str());
  ctx->registration = proxy("org.ofono", modem.c_str(), "org.ofono.NetworkRegistration", &error);
  if (ctx->registration == nullptr) return failed("Error getting ofono network registration client", error);
  // The path is fixed, not looked up. Making a proxy does not prove that the object exists, so a
  // missing context shows only when a method is called on it.
  const std::string context_path = modem + "/context1";
  ctx->context = proxy("org.ofono", context_path.c_str(), "org.ofono.ConnectionContext", &error);
  if (ctx->context == nullptr) return failed("Error getting ofono connection context client", error);
  return 0;
}

// Fetches the whole dictionary on each call and writes the named property to out as text, cut to
// room. When the result is not 0, out is left untouched.
int wardendDbusOfonoGetNetworkRegistrationProperty(app_ofono* ctx, const char* name, char* out, size_t room) {
  if (ctx == nullptr || ctx->registration == nullptr || name == nullptr || out == nullptr || room == 0) {
    APP_ERROR("Wrong parameter pContext\n");
    return 1;
  }
  GError* error = nullptr;
  GVariant* reply = wardendDbusCall(ctx->registration, "GetProperties", nullptr, G_VARIANT_TYPE("(a{sv})"), &error);
  if (reply == nullptr) {
    // A modem without network is common: said once, then the callers' results tell.
    if (!ofono_error_logged.exchange(true))
      APP_ERROR("Error calling Ofono Network Registration get properties: %s\n", error->message);
    g_clear_error(&error);
    return 2;
  }
  // Counts only calls that got a reply, since failures return earlier.
  const bool verbose = ofono_calls++ < OFONO_DEBUG_CALLS;
  GVariant* properties = g_variant_get_child_value(reply, 0);
  GVariantIter it;
  g_variant_iter_init(&it, properties);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  int rc = 4;
  // rc is tested before the iterator moves: after a match, another step would fetch a value that
  // nobody releases.
  while (rc == 4 && g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    if (verbose) APP_DEBUG("status=%d, current property:%s, looked for:%s\n", 0, key, name);
    if (strcmp(key, name) == 0) {
      // Numbers are written in decimal, so a byte of 17 becomes "17". A property of a type not
      // handled here counts as found, with an empty text.
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE))
        snprintf(out, room, "%u", g_variant_get_byte(value));
      else if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
        snprintf(out, room, "%u", g_variant_get_uint32(value));
      else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        snprintf(out, room, "%s", g_variant_get_string(value, nullptr));
      else
        out[0] = 0;
      if (verbose) APP_DEBUG("status=%d, property:%s, value:%s\n", 0, key, out);
      rc = 0;
    }
    // Each step yields a new reference to value, so it is released every round; key is only
    // borrowed from properties.
    g_variant_unref(value);
  }
  g_variant_unref(properties);
  g_variant_unref(reply);
  return rc;
}

int wardendDbusOfonoProcessProperty(const char* name, char* out, size_t room) {
  // Held for the whole D-Bus call, so a release waits until the reading ends. With no client
  // registered the pointer is null and the result is 1.
  std::lock_guard<std::mutex> lock(ofono_process_mutex);
  return wardendDbusOfonoGetNetworkRegistrationProperty(ofono_process, name, out, room);
}

void wardendDbusOfonoRelease(app_ofono** context) {
  if (context == nullptr || *context == nullptr) return;
  app_ofono* ctx = *context;
  std::lock_guard<std::mutex> lock(ofono_process_mutex);
  // A later init may have published another context, which must stay reachable, so the pointer is
  // cleared only when it is this one.
  if (ofono_process == ctx) ofono_process = nullptr;
  // Null entries are what an init that failed or found no modem leaves behind.
  for (GDBusProxy* p : {ctx->context, ctx->registration, ctx->sim, ctx->manager})
    if (p) g_object_unref(p);
  free(ctx->modem);
  free(ctx);
  *context = nullptr;
}
