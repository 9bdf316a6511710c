// SPDX-License-Identifier: Apache-2.0
#include "support/silent_secret_service.hpp"

#ifdef VELORIN_HAVE_LIBSECRET
#include <gio/gio.h>
#endif

namespace velorin::testing {

#if defined(VELORIN_HAVE_LIBSECRET) && defined(VELORIN_DBUS_DAEMON)

namespace {

// Runs on GDBus's worker thread for every message the stand-in receives: method calls are
// counted and dropped, so their callers wait for an answer that never comes.
GDBusMessage* _swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                             gpointer data) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        (*static_cast<std::shared_ptr<std::atomic<int>>*>(data))->fetch_add(1);
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

}  // namespace

SilentSecretService::SilentSecretService() {
    bus_ = std::make_unique<ChildProcess>(
        VELORIN_DBUS_DAEMON,
        std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--print-address=1"});
    const std::optional<std::string> address = bus_->read_line();
    if (!address || address->empty()) {
        failure_ = "dbus-daemon printed no address";
        return;
    }
    address_.emplace("DBUS_SESSION_BUS_ADDRESS", *address);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        failure_ = error->message;
        g_error_free(error);
        return;
    }
    connection_ = connection;
    // The filter may still run after this object is gone; its share of the counter goes when
    // the connection lets go of the filter.
    g_dbus_connection_add_filter(
        connection, _swallow_calls, new std::shared_ptr<std::atomic<int>>(calls_),
        [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(data); });
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4U /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        failure_ = error->message;
        g_error_free(error);
        return;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != 1U)  // the primary owner
        failure_ = "the stand-in could not own the Secret Service's name";
}

SilentSecretService::~SilentSecretService() {
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(static_cast<GDBusConnection*>(connection_), nullptr, nullptr);
        g_object_unref(connection_);
    }
}

#else

SilentSecretService::SilentSecretService() : failure_("built without libsecret or dbus-daemon") {}
SilentSecretService::~SilentSecretService() = default;

#endif

}  // namespace velorin::testing
