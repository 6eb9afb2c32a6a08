/*
 * netservices-standin: ConnMan ("net.connman") and oFono ("org.ofono") on the system bus, as far
 * as wardend uses them, for the tests (run it on the private bus of `testing/inns --dbus`):
 *
 *   net.connman.Manager at "/": GetServices -> one Ethernet service
 *       "/net/connman/service/ethernet_0a0b0c0d0e0f_cable" (and a Wi-Fi one before it)
 *   net.connman.Service at that path: the signal PropertyChanged(s, v)
 *   org.ofono.Manager at "/": GetModems -> "/modem0" (none with --no-modem)
 *   org.ofono.NetworkRegistration at "/modem0": GetProperties -> Strength (y), CellId (u),
 *       Name (s), Status (s); the signal PropertyChanged(s, v)
 *   org.ofono.SimManager at "/modem0", org.ofono.ConnectionContext at "/modem0/context1":
 *       GetProperties -> {}
 *
 * Control (object "/standin", interface "com.varnex.standin"):
 *   ConnmanProperty(s name, v value)  emits PropertyChanged(name, value) from the Ethernet service
 *   ConnmanSignal(v parameters)       emits PropertyChanged from the Ethernet service with the
 *                                     tuple inside the variant as its parameters, whatever it holds
 *   OfonoStrength(y strength)         sets Strength and emits its PropertyChanged
 *
 * Options, for the tests of a client that must survive a service gone wrong:
 *   --no-modem                 GetModems answers an empty list
 *   --reply METHOD=VALUE       METHOD (GetServices, GetModems, GetProperties) answers VALUE, a
 *                              tuple in GVariant text form such as '()' or '("x", 5)', whatever
 *                              its declared type (repeatable)
 *   --silent                   ConnMan and oFono answer no method call at all (the control does)
 * Prints "ready" on standard output once it owns both names. Extending it: add the method to the
 * XML below and its branch to on_call.
 */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ETH_SERVICE "/net/connman/service/ethernet_0a0b0c0d0e0f_cable"
#define WIFI_SERVICE "/net/connman/service/wifi_0a0b0c0d0e0f_686f6d65_managed_psk"
#define MODEM "/modem0"

static const char xml[] =
    "<node>"
    "<interface name='net.connman.Manager'>"
    "  <method name='GetServices'><arg type='a(oa{sv})' direction='out'/></method></interface>"
    "<interface name='net.connman.Service'>"
    "  <signal name='PropertyChanged'><arg type='s'/><arg type='v'/></signal></interface>"
    "<interface name='org.ofono.Manager'>"
    "  <method name='GetModems'><arg type='a(oa{sv})' direction='out'/></method></interface>"
    "<interface name='org.ofono.NetworkRegistration'>"
    "  <method name='GetProperties'><arg type='a{sv}' direction='out'/></method>"
    "  <signal name='PropertyChanged'><arg type='s'/><arg type='v'/></signal></interface>"
    "<interface name='org.ofono.SimManager'>"
    "  <method name='GetProperties'><arg type='a{sv}' direction='out'/></method></interface>"
    "<interface name='org.ofono.ConnectionContext'>"
    "  <method name='GetProperties'><arg type='a{sv}' direction='out'/></method></interface>"
    "<interface name='com.varnex.standin'>"
    "  <method name='ConnmanProperty'><arg type='s' direction='in'/><arg type='v' direction='in'/></method>"
    "  <method name='ConnmanSignal'><arg type='v' direction='in'/></method>"
    "  <method name='OfonoStrength'><arg type='y' direction='in'/></method></interface>"
    "</node>";

static GDBusNodeInfo *info;
static gboolean with_modem = TRUE;
static guchar strength = 60;
static int owned;
static GDBusConnection *ofono_connection;
static gboolean silent;
#define PLANTED_MAX 8
static struct {
    const char *method;
    GVariant *body;
} planted[PLANTED_MAX];
static int n_planted;
/* Calls left unanswered by --silent: held, so that the caller waits for its time-out. */
static GPtrArray *held;

/* Answers the call with body as it is: the reply bypasses the check of the declared type. */
static void reply_raw(GDBusMethodInvocation *inv, GVariant *body)
{
    GDBusMessage *reply = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(inv));
    g_dbus_message_set_body(reply, body);
    g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(inv), reply,
                                   G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL, NULL);
    g_object_unref(reply);
    g_object_unref(inv);
}

/* TRUE when --reply or --silent took the call of a service method. */
static gboolean taken(const gchar *iface, const gchar *method, GDBusMethodInvocation *inv)
{
    if (strcmp(iface, "com.varnex.standin") == 0)
        return FALSE;
    if (silent) {
        g_ptr_array_add(held, inv);
        return TRUE;
    }
    for (int i = 0; i < n_planted; i++)
        if (strcmp(planted[i].method, method) == 0) {
            reply_raw(inv, planted[i].body);
            return TRUE;
        }
    return FALSE;
}

static GVariant *registration(void)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "Status", g_variant_new_string("registered"));
    g_variant_builder_add(&b, "{sv}", "Name", g_variant_new_string("Standin Mobile"));
    g_variant_builder_add(&b, "{sv}", "Strength", g_variant_new_byte(strength));
    g_variant_builder_add(&b, "{sv}", "CellId", g_variant_new_uint32(48879));
    return g_variant_builder_end(&b);
}

static GVariant *object_list(const char *const *paths, int n)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(oa{sv})"));
    for (int i = 0; i < n; i++)
        g_variant_builder_add(&b, "(o@a{sv})", paths[i], g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0));
    return g_variant_builder_end(&b);
}

static void on_call(GDBusConnection *c, const gchar *sender, const gchar *path, const gchar *iface,
                    const gchar *method, GVariant *params, GDBusMethodInvocation *inv, gpointer u)
{
    (void)sender, (void)path, (void)u;
    if (taken(iface, method, inv))
        return;
    GVariant *reply = NULL;
    if (strcmp(method, "GetServices") == 0) {
        static const char *const services[] = {WIFI_SERVICE, ETH_SERVICE};
        reply = g_variant_new("(@a(oa{sv}))", object_list(services, 2));
    } else if (strcmp(method, "GetModems") == 0) {
        static const char *const modems[] = {MODEM};
        reply = g_variant_new("(@a(oa{sv}))", object_list(modems, with_modem ? 1 : 0));
    } else if (strcmp(method, "GetProperties") == 0) {
        reply = g_variant_new("(@a{sv})", strcmp(iface, "org.ofono.NetworkRegistration") == 0
                                              ? registration()
                                              : g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0));
    } else if (strcmp(method, "ConnmanProperty") == 0) {
        const gchar *name;
        GVariant *value;
        g_variant_get(params, "(&sv)", &name, &value);
        g_dbus_connection_emit_signal(c, NULL, ETH_SERVICE, "net.connman.Service", "PropertyChanged",
                                      g_variant_new("(sv)", name, value), NULL);
        g_variant_unref(value);
    } else if (strcmp(method, "ConnmanSignal") == 0) {
        GVariant *parameters;
        g_variant_get(params, "(v)", &parameters);
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE))
            g_dbus_connection_emit_signal(c, NULL, ETH_SERVICE, "net.connman.Service", "PropertyChanged", parameters,
                                          NULL);
        g_variant_unref(parameters);
    } else if (strcmp(method, "OfonoStrength") == 0) {
        g_variant_get(params, "(y)", &strength);
        g_dbus_connection_emit_signal(ofono_connection, NULL, MODEM, "org.ofono.NetworkRegistration", "PropertyChanged",
                                      g_variant_new("(sv)", "Strength", g_variant_new_byte(strength)), NULL);
    }
    g_dbus_method_invocation_return_value(inv, reply);
}

static void export(GDBusConnection *c, const char *path, const char *iface)
{
    static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};
    GError *error = NULL;
    if (g_dbus_connection_register_object(c, path, g_dbus_node_info_lookup_interface(info, iface), &vtable, NULL,
                                          NULL, &error) == 0) {
        g_printerr("netservices-standin: %s at %s: %s\n", iface, path, error->message);
        exit(1);
    }
}

static void on_bus(GDBusConnection *c, const gchar *name, gpointer u)
{
    (void)u;
    if (strcmp(name, "net.connman") == 0) {
        export(c, "/", "net.connman.Manager");
        export(c, ETH_SERVICE, "net.connman.Service");
        export(c, "/standin", "com.varnex.standin");
    } else {
        export(c, "/", "org.ofono.Manager");
        export(c, MODEM, "org.ofono.NetworkRegistration");
        export(c, MODEM, "org.ofono.SimManager");
        export(c, MODEM "/context1", "org.ofono.ConnectionContext");
    }
}

static void on_name(GDBusConnection *c, const gchar *name, gpointer u)
{
    (void)c, (void)name, (void)u;
    if (++owned == 2) {
        printf("ready\n");
        fflush(stdout);
    }
}

static void on_lost(GDBusConnection *c, const gchar *name, gpointer u)
{
    (void)c, (void)u;
    g_printerr("netservices-standin: cannot own %s\n", name);
    exit(1);
}

int main(int argc, char **argv)
{
    held = g_ptr_array_new();
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--no-modem") == 0) {
            with_modem = FALSE;
        } else if (strcmp(argv[i], "--silent") == 0) {
            silent = TRUE;
        } else if (strcmp(argv[i], "--reply") == 0 && i + 1 < argc && n_planted < PLANTED_MAX) {
            char *spec = argv[++i];
            char *equal = strchr(spec, '=');
            GError *error = NULL;
            GVariant *body = equal ? g_variant_parse(NULL, equal + 1, NULL, NULL, &error) : NULL;
            if (body == NULL || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE)) {
                g_printerr("netservices-standin: --reply METHOD=TUPLE: %s\n", error ? error->message : spec);
                return 2;
            }
            *equal = 0;
            planted[n_planted].method = spec;
            planted[n_planted++].body = g_variant_ref_sink(body);
        } else {
            g_printerr("netservices-standin: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    info = g_dbus_node_info_new_for_xml(xml, NULL);
    /* One connection per name, as the real services have: each exports its own objects. */
    g_bus_own_name(G_BUS_TYPE_SYSTEM, "net.connman", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_lost, NULL,
                   NULL);
    GDBusConnection *second = g_dbus_connection_new_for_address_sync(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, NULL),
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, NULL, NULL,
        NULL);
    if (second == NULL) {
        g_printerr("netservices-standin: no second bus connection\n");
        return 1;
    }
    ofono_connection = second;
    on_bus(second, "org.ofono", NULL);
    g_bus_own_name_on_connection(second, "org.ofono", G_BUS_NAME_OWNER_FLAGS_NONE, on_name, on_lost, NULL, NULL);
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
