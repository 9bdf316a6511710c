// SPDX-License-Identifier: Apache-2.0
// The Secret Service side of the secret store: the per-user key kept as a keyring item. Every
// conversation with the service is bounded in time and never asks the user anything when
// writing, so a keyring that is locked, has to be created first, prompts or does not answer
// cannot hold up the caller.

#ifdef VELORIN_HAVE_LIBSECRET

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "velorin/crypto/crypto.hpp"
#include "velorin/secrets/secret_store.hpp"
#include "velorin/secrets/secret_store_platform.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;

// Writing gives up on the keyring after this long and uses the key file; reading has no other
// place to turn to and may wait for the user to unlock the keyring.
constexpr std::chrono::milliseconds KEYRING_WRITE_WAIT = 3s;
constexpr std::chrono::milliseconds KEYRING_READ_WAIT = 30s;

// A cancelled call still has to report back before its conversation may end; one whose service
// ignores the cancellation too is abandoned after this long (its few objects are leaked, never
// touched again).
constexpr std::chrono::milliseconds CANCEL_GRACE = 1s;

const SecretSchema* _key_schema() {
    static const SecretSchema schema = {
        "org.velorin.Transfer.SecretKey",
        SECRET_SCHEMA_NONE,
        {{"key_name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

std::string _key_name() {
    const char* chosen = std::getenv("VELORIN_SECRET_KEY_NAME");
    return chosen == nullptr || *chosen == '\0' ? std::string("default") : std::string(chosen);
}

enum class KeyLookup { found, missing, unavailable };

// Where an asynchronous call leaves its result. Heap-held so that a call abandoned past its
// grace can still write here without touching a finished conversation.
struct PendingCall {
    GAsyncResult* result = nullptr;
};

void _on_done(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<PendingCall*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean _wake(gpointer) {
    return G_SOURCE_REMOVE;
}

// One conversation with the Secret Service on this thread. Its calls complete on a main context
// of its own, which `_call` iterates until the answer arrives or the deadline passes; then the
// call is cancelled. Nothing of a conversation runs after it ends, and the next one opens a
// service proxy and session of its own, so a call the service never answered holds up nothing
// later (only the bus connection underneath is shared).
class KeyringConversation {
  public:
    explicit KeyringConversation(std::chrono::milliseconds budget)
        : context_(g_main_context_new()),
          cancellable_(g_cancellable_new()),
          deadline_(g_get_monotonic_time() +
                    std::chrono::duration_cast<std::chrono::microseconds>(budget).count()) {
        g_main_context_push_thread_default(context_);
        _wake_at(deadline_);
    }
    ~KeyringConversation() {
        if (attributes_ != nullptr)
            g_hash_table_unref(attributes_);
        if (service_ != nullptr)
            g_object_unref(service_);
        if (bus_ != nullptr)
            g_object_unref(bus_);
        g_main_context_pop_thread_default(context_);
        g_object_unref(cancellable_);
        g_main_context_unref(context_);
    }
    KeyringConversation(const KeyringConversation&) = delete;
    KeyringConversation& operator=(const KeyringConversation&) = delete;

    // Opens the service with a session for transferring secrets; false when there is none, it
    // fails or the deadline passes.
    bool open() {
        // The shared session bus connection ends the process by default when the bus goes away;
        // a keyring that disappears must never take the window with it. The connection is
        // shared only while someone holds it, so this conversation holds it to the end.
        GAsyncResult* bus_result = _call([](GCancellable* cancellable, PendingCall* pending) {
            g_bus_get(G_BUS_TYPE_SESSION, cancellable, _on_done, pending);
        });
        if (bus_result == nullptr)
            return false;
        bus_ = g_bus_get_finish(bus_result, nullptr);
        g_object_unref(bus_result);
        if (bus_ == nullptr)
            return false;
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        GAsyncResult* result = _call([](GCancellable* cancellable, PendingCall* pending) {
            secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                cancellable, _on_done, pending);
        });
        if (result == nullptr)
            return false;
        service_ = secret_service_open_finish(result, nullptr);
        g_object_unref(result);
        attributes_ =
            secret_attributes_build(_key_schema(), "key_name", _key_name().c_str(), nullptr);
        return service_ != nullptr;
    }

    // Whether the default collection exists and is unlocked, so storing in it asks nothing.
    bool default_collection_open() {
        GAsyncResult* result = _call([this](GCancellable* cancellable, PendingCall* pending) {
            secret_collection_for_alias(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                        cancellable, _on_done, pending);
        });
        if (result == nullptr)
            return false;
        SecretCollection* collection = secret_collection_for_alias_finish(result, nullptr);
        g_object_unref(result);
        if (collection == nullptr)
            return false;
        const bool unlocked = secret_collection_get_locked(collection) == FALSE;
        g_object_unref(collection);
        return unlocked;
    }

    KeyLookup lookup(SecureBytes& key) {
        GAsyncResult* result = _call([this](GCancellable* cancellable, PendingCall* pending) {
            secret_service_lookup(service_, _key_schema(), attributes_, cancellable, _on_done,
                                  pending);
        });
        if (result == nullptr)
            return KeyLookup::unavailable;
        GError* error = nullptr;
        SecretValue* value = secret_service_lookup_finish(service_, result, &error);
        g_object_unref(result);
        if (error != nullptr) {
            g_error_free(error);
            return KeyLookup::unavailable;
        }
        if (value == nullptr)
            return KeyLookup::missing;
        gsize length = 0;
        const gchar* stored = secret_value_get(value, &length);
        Bytes decoded;
        try {
            decoded = b64d(std::string_view(stored, length));
        } catch (const DecodeError&) {
        }
        secret_value_unref(value);
        if (decoded.size() != detail::SECRET_KEY_SIZE)
            throw SecretStoreError("The key for saved secrets in the system keyring is damaged.");
        key = SecureBytes(decoded);
        OPENSSL_cleanse(decoded.data(), decoded.size());
        return KeyLookup::found;
    }

    bool store(const SecureBytes& key) {
        std::string text = b64e(key.view());
        SecretValue* value = secret_value_new(text.c_str(), -1, "text/plain");
        OPENSSL_cleanse(text.data(), text.size());
        GAsyncResult* result = _call([&](GCancellable* cancellable, PendingCall* pending) {
            secret_service_store(service_, _key_schema(), attributes_, SECRET_COLLECTION_DEFAULT,
                                 "Velorin Transfer saved secrets key", value, cancellable, _on_done,
                                 pending);
        });
        secret_value_unref(value);
        if (result == nullptr)
            return false;
        GError* error = nullptr;
        const gboolean stored = secret_service_store_finish(service_, result, &error);
        g_object_unref(result);
        if (error != nullptr)
            g_error_free(error);
        return stored != FALSE;
    }

  private:
    // Starts a call with `start(cancellable, pending)` and returns its result (the caller
    // unrefs it), or null when the deadline passed first.
    template <typename Start>
    GAsyncResult* _call(Start start) {
        if (g_cancellable_is_cancelled(cancellable_))
            return nullptr;
        auto* pending = new PendingCall;
        start(cancellable_, pending);
        gint64 give_up = 0;
        while (pending->result == nullptr) {
            const gint64 now = g_get_monotonic_time();
            if (give_up == 0 && now >= deadline_) {
                g_cancellable_cancel(cancellable_);
                give_up = now + std::chrono::microseconds(CANCEL_GRACE).count();
                _wake_at(give_up);
            } else if (give_up != 0 && now >= give_up) {
                return nullptr;  // `pending` stays allocated for a late answer
            }
            g_main_context_iteration(context_, TRUE);
        }
        GAsyncResult* result = pending->result;
        delete pending;
        if (give_up != 0) {
            g_object_unref(result);
            return nullptr;
        }
        return result;
    }

    // Makes the blocking iteration return by `when` at the latest.
    void _wake_at(gint64 when) {
        const gint64 left_ms = std::max<gint64>(0, (when - g_get_monotonic_time()) / 1000 + 1);
        GSource* timer = g_timeout_source_new(static_cast<guint>(left_ms));
        g_source_set_callback(timer, _wake, nullptr, nullptr);
        g_source_attach(timer, context_);
        g_source_unref(timer);
    }

    GMainContext* context_;
    GCancellable* cancellable_;
    gint64 deadline_;
    GDBusConnection* bus_ = nullptr;
    SecretService* service_ = nullptr;
    GHashTable* attributes_ = nullptr;
};

}  // namespace

std::optional<SecureBytes> detail::keyring_key_for_writing() {
    KeyringConversation keyring(KEYRING_WRITE_WAIT);
    if (!keyring.open() || !keyring.default_collection_open())
        return std::nullopt;
    SecureBytes key;
    const KeyLookup first = keyring.lookup(key);
    if (first == KeyLookup::found)
        return key;
    if (first == KeyLookup::unavailable ||
        !keyring.store(SecureBytes(random_bytes(detail::SECRET_KEY_SIZE))))
        return std::nullopt;
    // Read back what is stored, in case another process stored its key at the same moment.
    if (keyring.lookup(key) != KeyLookup::found)
        return std::nullopt;
    return key;
}

SecureBytes detail::keyring_key_for_reading() {
    KeyringConversation keyring(KEYRING_READ_WAIT);
    SecureBytes key;
    switch (keyring.open() ? keyring.lookup(key) : KeyLookup::unavailable) {
        case KeyLookup::found:
            return key;
        case KeyLookup::missing:
            throw SecretStoreError(
                "The key for saved secrets is missing from the system keyring, so the saved "
                "secret cannot be opened.");
        case KeyLookup::unavailable:
            break;
    }
    throw SecretStoreError(
        "The system keyring is not available, so the saved secret cannot be opened.");
}

}  // namespace velorin

#endif  // VELORIN_HAVE_LIBSECRET
