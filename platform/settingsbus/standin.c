/*
 * settingsbus-standin: the system-settings service "com.varnex.trelim.conf" at
 * "/com/varnex/trelim/conf" on the system bus, for the tests (run it on the private bus of
 * `testing/inns --dbus`). It keeps the Ethernet and Wi-Fi services, oFono contexts, NTP servers
 * and preferred technologies in memory, configures nothing, and appends one line per call to the
 * calls file: the method name and its arguments in GVariant text form.
 *
 *     settingsbus-standin [--calls FILE] [--reply METHOD=VALUE]... [--silent]
 *
 * --calls FILE (default /var/run/settingsbus/calls). For the tests of a client that must survive
 * a service gone wrong: --reply METHOD=VALUE makes METHOD answer VALUE, a tuple in GVariant text
 * form such as '()' or '("x", 5)', whatever its declared type (repeatable); --silent answers no
 * call of the service at all (the calls are still recorded; the control answers).
 *
 * Control (object "/standin", interface "com.varnex.standin"):
 *     Emit(i daemon)       emits ConfigurationChanged(daemon) from the service
 *     Ethernet(a(sssssas)) replaces the Ethernet services (what ConnMan would report)
 * Prints "ready" on standard output once it owns its name. Extending it: add the method to the
 * interface description, then its handler here (stored state, recorded call, completion).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "settingsbus.h"

/* Serves a settings interface on D-Bus from memory. main parses the options, fills the stores with
   starting values, connects one handler per method and then asks for the bus name; from there on
   the main loop drives everything. Each handler first passes its call to taken(), which records it
   and may answer or hold it; otherwise the handler reads a store or swaps it with replace() and
   completes the call. The control object changes the same stores but does not go through taken(). */
#define STANDIN_NAME "com.varnex.trelim.conf"
#define STANDIN_PATH "/com/varnex/trelim/conf"

static const char *calls_path = "/var/run/settingsbus/calls";
/* Each store owns one reference to an immutable GVariant, so a change builds a new array and swaps
   it in. main fills them all before the name is requested, so handlers never meet NULL. */
static GVariant *ethernet, *wifi, *ofono, *ntp, *techs;
/* The first client gets 100, the next 101. The ids are not remembered, and the setters ignore the
   id they are given. */
static gint32 next_client = 100;
static gboolean silent;
/* A ninth --reply fails the condition in main and ends as an unknown option with status 2. */
#define PLANTED_MAX 8
static struct {
    /* Points into argv, which lives as long as the process; body is an owned reference, reused for
       every matching call. */
    const char *method;
    GVariant *body;
} planted[PLANTED_MAX];
static int n_planted;
/* Calls left unanswered by --silent: held, so that the caller waits for its time-out. */
static GPtrArray *held;

/* Appends one line such as "GetClientId ()". The file is opened and closed per call, so the line
   is written out before the caller gets its answer and a test may read it right after. If the file
   cannot be opened, the call is still served. */
static void record(const char *method, GDBusMethodInvocation *invocation)
{
    gchar *args = g_variant_print(g_dbus_method_invocation_get_parameters(invocation), FALSE);
    FILE *f = fopen(calls_path, "ae");
    if (f != NULL) {
        fprintf(f, "%s %s\n", method, args);
        fclose(f);
    } else {
        g_printerr("settingsbus-standin: cannot append to %s\n", calls_path);
    }
    g_free(args);
}

/* Records the call; TRUE when --reply or --silent took it (the handler then only returns TRUE).
 * A planted reply bypasses the check of the declared type. */
static gboolean taken(const char *method, GDBusMethodInvocation *invocation)
{
    /* Comes first, so held calls and calls with a planted reply are recorded too. */
    record(method, invocation);
    /* Tested before the planted replies, so --silent wins when both are given. */
    if (silent) {
        /* A handler that returns TRUE owns the invocation. Keeping it here without completing it
           leaves the caller with neither a reply nor an error. */
        g_ptr_array_add(held, invocation);
        return TRUE;
    }
    /* The first entry for a method wins; a later --reply for the same method has no effect. */
    for (int i = 0; i < n_planted; i++) {
        if (strcmp(planted[i].method, method) != 0)
            continue;
        /* The reply is built as a raw message because returning the value through the invocation
           would check it against the interface description. */
        GDBusMessage *reply = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
        g_dbus_message_set_body(reply, planted[i].body);
        g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply,
                                       G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL, NULL);
        g_object_unref(reply);
        /* The complete functions would normally consume the invocation; this path bypasses them
           and must drop the reference itself. */
        g_object_unref(invocation);
        return TRUE;
    }
    return FALSE;
}

/* g_variant_ref_sink takes over a floating value fresh from a builder and adds a reference to one
   that belongs to someone else, such as the list on_set_ntp receives. The old value is released
   first, so the new one must not depend on the slot's reference; arrays from with() and without()
   hold references to their items. */
static void replace(GVariant **slot, GVariant *value)
{
    if (*slot != NULL)
        g_variant_unref(*slot);
    *slot = g_variant_ref_sink(value);
}

/* The array without the items whose string member `member` equals key (a second key, when
 * given, must match member + 1 as well). */
static GVariant *without(GVariant *array, gsize member, const char *key, const char *key2)
{
    GVariantBuilder b;
    /* Taking the type from the input lets the result be empty, since a builder cannot infer an
       element type from no items. */
    g_variant_builder_init(&b, g_variant_get_type(array));
    GVariantIter it;
    GVariant *item;
    g_variant_iter_init(&it, array);
    while ((item = g_variant_iter_next_value(&it)) != NULL) {
        GVariant *m = g_variant_get_child_value(item, member);
        gboolean match = strcmp(g_variant_get_string(m, NULL), key) == 0;
        g_variant_unref(m);
        /* The second key is read only after the first matched. on_del_ofono uses this to compare
           mcc in member 0 and mnc in member 1. */
        if (match && key2 != NULL) {
            GVariant *m2 = g_variant_get_child_value(item, member + 1);
            match = strcmp(g_variant_get_string(m2, NULL), key2) == 0;
            g_variant_unref(m2);
        }
        /* Every matching item is dropped, not just the first. */
        if (!match)
            g_variant_builder_add_value(&b, item);
        /* The builder holds its own reference to a kept item, so the iterator's reference is
           released either way. */
        g_variant_unref(item);
    }
    return g_variant_builder_end(&b);
}

/* Copies the array and puts item at the end. The item must have the array's element type, or the
   builder rejects it. */
static GVariant *with(GVariant *array, GVariant *item)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, g_variant_get_type(array));
    GVariantIter it;
    GVariant *old;
    g_variant_iter_init(&it, array);
    while ((old = g_variant_iter_next_value(&it)) != NULL) {
        g_variant_builder_add_value(&b, old);
        g_variant_unref(old);
    }
    g_variant_builder_add_value(&b, item);
    return g_variant_builder_end(&b);
}

/* The counter moves only when the call is not taken, so planted or held calls use up no id. As in
   the other handlers, TRUE tells the generated skeleton that the call is dealt with; FALSE would
   make it answer with an unknown-method error. */
static gboolean on_get_client_id(ComVarnexTrelimConf *o, GDBusMethodInvocation *inv, gpointer u)
{
    (void)u;
    if (taken("GetClientId", inv))
        return TRUE;
    com_varnex_trelim_conf_complete_get_client_id(o, inv, next_client++);
    return TRUE;
}

/* Nothing is pending here: the setters have already changed the stores, so this only completes the
   call. */
static gboolean on_apply(ComVarnexTrelimConf *o, GDBusMethodInvocation *inv, gint id, gpointer u)
{
    (void)u, (void)id;
    if (taken("ApplyModifications", inv))
        return TRUE;
    com_varnex_trelim_conf_complete_apply_modifications(o, inv);
    return TRUE;
}

static gboolean on_get_ntp(ComVarnexTrelimConf *o, GDBusMethodInvocation *inv, gpointer u)
{
    (void)u;
    if (taken("GetNtpInternetServers", inv))
        return TRUE;
    /* The store's reference is not floating, so the reply adds its own and the stored list
       survives the call. */
    com_varnex_trelim_conf_complete_get_ntp_internet_servers(o, inv, ntp);
    return TRUE;
}

/* Replaces the whole list; entries are not merged with the earlier ones. */
static gboolean on_set_ntp(ComVarnexTrelimConf *o, GDBusMethodInvocation *inv, gint id, GVariant *servers,
                           gpointer u)
{
    (void)u, (void)id;
    if (taken("SetNtpInternetServers", inv))
        return TRUE;
    replace(&ntp, servers);
    com_varnex_trelim_conf_complete_set_ntp_internet_servers(o, inv);
    return TRUE;
}

/* The list may come from on_set_eth or from the control method Ethernet, whichever changed it
   last. */
static gboolean on_get_eth(ComVarnexTrelimConf *o, GDBusMethodInvocation *inv, gpointer u)
{
    (void)u;
    if (taken("GetConnmanEthernetServices", inv))
        return TRUE;
    com_varnex_trelim_conf_complete_get_connman_ethernet_services(o, inv, ethernet);
    return TRUE;
}

static gboolean on_set_eth(ComVarnexTrelimConf *o, GDBusMethodInvocation *inv, gint id, const gchar *name,
                           const gchar *address, const gchar *netmask, const gchar *gateway,
                           const gchar *reserved, const gchar *const *dns, gpointer u)
{
    (void)u, (void)id;
    if (taken("SetConnmanEthernetService", inv))
        return TRUE;
    /* Removes the entry of that name and appends the new one, so an update moves it to the end:
       eth0, eth1 with eth0 set again becomes eth1, eth0. The ^as format turns the NULL-terminated
       dns array into a string array. */
    replace(&ethernet, with(without(ethernet, 0, name, NULL),
                            g_variant_new("(sssss^as)", name, address, netmask, gateway, reserved, dns)));
    com_varnex_trelim_conf_complete_set_connman_ethernet_service(o, inv);
    return TRUE;
}

static gboolean on_get_wifi(ComVarnexTrelimConf *o, GDBusMethodInvocation *inv, gpointer u)
{
    (void)u;
    if (taken("GetConnmanWifiServices", inv))
        return TRUE;
    com_varnex_trelim_conf_complete_get_connman_wifi_services(o, inv, wifi);
    return TRUE;
}

static gboolean on_set_wifi(ComVarnexTrelimConf *o, GDBusMethodInvocation *inv, gint id, const gchar *name,
                            const gchar *ssid, const gchar *pass, gpointer u)
{
    (void)u, (void)id;
    if (taken("SetConnmanWifiService", inv))
        return TRUE;
    /* Same replace-by-name as for Ethernet, so a name appears once however often it is set. */
    replace(&wifi, with(without(wifi, 0, name, NULL), g_variant_new("(sss)", name, ssid, pass)));
    com_varnex_trelim_conf_complete_set_connman_wifi_service(o, inv);
    return TRUE;
}

/* The call does not say which kind of service it means, so the name is removed from both lists. An
   unknown name leaves their contents as they were and still succeeds. */
static gboolean on_del_service(ComVarnexTrelimConf *o, GDBusMethodInvocation *inv, gint id, const gchar *name,
                               gpointer u)
{
    (void)u, (void)id;
    if (taken("DelConnmanService", inv))
        return TRUE;
    replace(&ethernet, without(ethernet, 0, name, NULL));
    replace(&wifi, without(wifi, 0, name, NULL));
    com_varnex_trelim_conf_complete_del_connman_service(o, inv);
    return TRUE;
}

static gboolean on_get_ofono(ComVarnexTrelimConf *o, GDBusMethodInvocation *inv, gpointer u)
{
    (void)u;
    if (taken("GetOfonoContexts", inv))
        return TRUE;
    com_varnex_trelim_conf_complete_get_ofono_contexts(o, inv, ofono);
    return TRUE;
}

static gboolean on_set_ofono(ComVarnexTrelimConf *o, GDBusMethodInvocation *inv, gint id, const gchar *mcc,
                             const gchar *mnc, const gchar *apn, const gchar *user, const gchar *pass, guchar r1,
                             guchar r2, gpointer u)
{
    (void)u, (void)id;
    if (taken("SetOfonoContext", inv))
        return TRUE;
    /* Appends without removing an earlier context, so setting the same mcc and mnc twice lists two
       entries. on_del_ofono removes both at once. */
    replace(&ofono, with(ofono, g_variant_new("(sssssyy)", mcc, mnc, apn, user, pass, r1, r2)));
    com_varnex_trelim_conf_complete_set_ofono_context(o, inv);
    return TRUE;
}

static gboolean on_del_ofono(ComVarnexTrelimConf *o, GDBusMethodInvocation *inv, gint id, const gchar *mcc,
                             const gchar *mnc, gpointer u)
{
    (void)u, (void)id;
    if (taken("DelOfonoContext", inv))
        return TRUE;
    replace(&ofono, without(ofono, 0, mcc, mnc));
    com_varnex_trelim_conf_complete_del_ofono_context(o, inv);
    return TRUE;
}

static gboolean on_get_techs(ComVarnexTrelimConf *o, GDBusMethodInvocation *inv, gpointer u)
{
    (void)u;
    if (taken("GetConnmanPreferredTechs", inv))
        return TRUE;
    com_varnex_trelim_conf_complete_get_connman_preferred_techs(o, inv, techs);
    return TRUE;
}

/* Stores the list as received, in place of the starting one; its order is kept. */
static gboolean on_set_techs(ComVarnexTrelimConf *o, GDBusMethodInvocation *inv, gint id, GVariant *list,
                             gpointer u)
{
    (void)u, (void)id;
    if (taken("SetConnmanPreferredTechs", inv))
        return TRUE;
    replace(&techs, list);
    com_varnex_trelim_conf_complete_set_connman_preferred_techs(o, inv);
    return TRUE;
}

/* Created in main before the bus callbacks can run; on_bus exports it and on_control emits the
   signal through it. */
static ComVarnexTrelimConf *service;

/* GDBus checks incoming calls against this description, so on_control sees only these two methods
   with arguments of the declared types. */
static const char control_xml[] =
    "<node><interface name='com.varnex.standin'>"
    "<method name='Emit'><arg name='daemon' type='i' direction='in'/></method>"
    "<method name='Ethernet'><arg name='services' type='a(sssssas)' direction='in'/></method>"
    "</interface></node>";

/* Control calls are not recorded and are answered even under --silent, so a test can still steer
   the service. Any method other than Emit is taken to be Ethernet, which the description
   guarantees. */
static void on_control(GDBusConnection *c, const gchar *sender, const gchar *path, const gchar *iface,
                       const gchar *method, GVariant *params, GDBusMethodInvocation *inv, gpointer u)
{
    (void)c, (void)sender, (void)path, (void)iface, (void)u;
    if (strcmp(method, "Emit") == 0) {
        gint32 daemon;
        g_variant_get(params, "(i)", &daemon);
        com_varnex_trelim_conf_emit_configuration_changed(service, daemon);
    } else {
        /* The parameters are a tuple around the one argument; child 0 is the array itself. */
        replace(&ethernet, g_variant_get_child_value(params, 0));
    }
    /* NULL stands for an empty tuple. This also consumes the invocation. */
    g_dbus_method_invocation_return_value(inv, NULL);
}

/* Runs once the bus connection exists but before the name is acquired, so both objects are in
   place by the time a client can find the service by name. */
static void on_bus(GDBusConnection *connection, const gchar *name, gpointer u)
{
    (void)name, (void)u;
    GError *error = NULL;
    if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(service), connection, STANDIN_PATH, &error)) {
        g_printerr("settingsbus-standin: export: %s\n", error->message);
        exit(1);
    }
    GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(control_xml, NULL);
    /* The getters and setters are NULL because the control interface declares no properties. */
    static const GDBusInterfaceVTable vtable = {on_control, NULL, NULL, {0}};
    g_dbus_connection_register_object(connection, "/standin", info->interfaces[0], &vtable, NULL, NULL, NULL);
    g_dbus_node_info_unref(info);
}

static void on_name(GDBusConnection *c, const gchar *name, gpointer u)
{
    (void)c, (void)name, (void)u;
    printf("ready\n");
    /* Standard output is fully buffered when it is a pipe, so without the flush a waiting test
       would not see the line. */
    fflush(stdout);
}

/* GDBus also calls this when no bus connection could be made. Exiting with 1 makes the start fail
   at once instead of waiting in the queue for the name. */
static void on_lost(GDBusConnection *c, const gchar *name, gpointer u)
{
    (void)c, (void)u;
    g_printerr("settingsbus-standin: cannot own %s\n", name);
    exit(1);
}

int main(int argc, char **argv)
{
    held = g_ptr_array_new();
    for (int i = 1; i < argc; i++) {
        /* An option that lacks its value fails the i + 1 test and falls through to the
           unknown-option branch. */
        if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
            calls_path = argv[++i];
        } else if (strcmp(argv[i], "--silent") == 0) {
            silent = TRUE;
        } else if (strcmp(argv[i], "--reply") == 0 && i + 1 < argc && n_planted < PLANTED_MAX) {
            char *spec = argv[++i];
            /* Splits at the first equals sign, so the value may contain more of them.
               GetClientId=(7,) gives the method GetClientId and the tuple (7,). */
            char *equal = strchr(spec, '=');
            GError *error = NULL;
            GVariant *body = equal ? g_variant_parse(NULL, equal + 1, NULL, NULL, &error) : NULL;
            /* A D-Bus message body has to be a tuple, so a bare 5 is refused although it parses.
               Then, as with a missing equals sign, error is still NULL and the argument itself is
               printed. */
            if (body == NULL || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE)) {
                g_printerr("settingsbus-standin: --reply METHOD=TUPLE: %s\n", error ? error->message : spec);
                return 2;
            }
            *equal = 0;
            planted[n_planted].method = spec;
            planted[n_planted++].body = g_variant_ref_sink(body);
        } else {
            g_printerr("settingsbus-standin: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    /* An empty array has no child to take its type from, so the element type is given. It must
       match what the handlers append and the interface declares. */
    replace(&ethernet, g_variant_new_array(G_VARIANT_TYPE("(sssssas)"), NULL, 0));
    replace(&wifi, g_variant_new_array(G_VARIANT_TYPE("(sss)"), NULL, 0));
    replace(&ofono, g_variant_new_array(G_VARIANT_TYPE("(sssssyy)"), NULL, 0));
    replace(&ntp, g_variant_new_array(G_VARIANT_TYPE("(sii)"), NULL, 0));
    /* The length is passed explicitly because the first byte is zero, which would end a C string. */
    replace(&techs, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "\0\1\2", 3, 1));

    service = com_varnex_trelim_conf_skeleton_new();
    /* The generated skeleton emits one handle signal per method; a method with no handler
       connected is answered with an unknown-method error. */
    g_signal_connect(service, "handle-get-client-id", G_CALLBACK(on_get_client_id), NULL);
    g_signal_connect(service, "handle-apply-modifications", G_CALLBACK(on_apply), NULL);
    g_signal_connect(service, "handle-get-ntp-internet-servers", G_CALLBACK(on_get_ntp), NULL);
    g_signal_connect(service, "handle-set-ntp-internet-servers", G_CALLBACK(on_set_ntp), NULL);
    g_signal_connect(service, "handle-get-connman-ethernet-services", G_CALLBACK(on_get_eth), NULL);
    g_signal_connect(service, "handle-set-connman-ethernet-service", G_CALLBACK(on_set_eth), NULL);
    g_signal_connect(service, "handle-get-connman-wifi-services", G_CALLBACK(on_get_wifi), NULL);
    g_signal_connect(service, "handle-set-connman-wifi-service", G_CALLBACK(on_set_wifi), NULL);
    g_signal_connect(service, "handle-del-connman-service", G_CALLBACK(on_del_service), NULL);
    g_signal_connect(service, "handle-get-ofono-contexts", G_CALLBACK(on_get_ofono), NULL);
    g_signal_connect(service, "handle-set-ofono-context", G_CALLBACK(on_set_ofono), NULL);
    g_signal_connect(service, "handle-del-ofono-context", G_CALLBACK(on_del_ofono), NULL);
    g_signal_connect(service, "handle-get-connman-preferred-techs", G_CALLBACK(on_get_techs), NULL);
    g_signal_connect(service, "handle-set-connman-preferred-techs", G_CALLBACK(on_set_techs), NULL);

    /* GIO takes the system bus address from DBUS_SYSTEM_BUS_ADDRESS when that is set, which lets
       the program run on a private bus. The call only starts the request; the callbacks run from
       the main loop below. */
    g_bus_own_name(G_BUS_TYPE_SYSTEM, STANDIN_NAME, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_lost, NULL, NULL);
    /* Nothing quits this loop, so the process runs until a signal ends it or a callback calls
       exit. */
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
