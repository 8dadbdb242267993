// libsecret comes first: its GLib headers use "signals" as a name, which Qt
// headers would turn into a keyword.
#ifdef QB_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

#include "gui/PasswordStore.h"

namespace qb::PasswordStore {

#ifdef QB_HAVE_LIBSECRET

namespace {

// A single string attribute, host, keys each entry, and the entry with a null name ends the list.
// The schema is static, so every call gets the same address.
const SecretSchema* Schema() {
    static const SecretSchema schema = {
        "org.quenbrook.Console.Password",
        SECRET_SCHEMA_NONE,
        {{"host", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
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

// Frees the error (its text says nothing the user can act on here) and
// tells whether there was one.
bool Failed(GError* error) {
    // A null error means the call succeeded.
    if (error == nullptr) return false;
    g_error_free(error);
    return true;
}

}  // namespace

bool Available() {
    // The probe looks up a host name that no real entry uses. A hit is freed, and only an error
    // counts as no keyring. The answer is cached for the life of the process.
    static const bool available = [] {
        GError* error = nullptr;
        gchar* found = secret_password_lookup_sync(Schema(), nullptr, &error, "host",
                                                   "-availability-probe-", nullptr);
        if (found != nullptr) secret_password_free(found);
        return !Failed(error);
    }();
    return available;
}

bool Save(const std::string& host, const std::string& password) {
    if (!Available()) return false;
    const std::string label = "Quenbrook console password for " + host;
    GError* error = nullptr;
    // The entry goes into the default collection, labelled with the host and matched by the host
    // attribute.
    const gboolean stored = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT,
                                                       label.c_str(), password.c_str(), nullptr,
                                                       &error, "host", host.c_str(), nullptr);
    // Success needs both no error and a true result.
    return !Failed(error) && stored != FALSE;
}

std::optional<std::string> Load(const std::string& host) {
    if (!Available()) return std::nullopt;
    GError* error = nullptr;
    gchar* found =
        secret_password_lookup_sync(Schema(), nullptr, &error, "host", host.c_str(), nullptr);
    // A missing entry gives null without an error; both cases return nothing.
    if (Failed(error) || found == nullptr) return std::nullopt;
    std::string password(found);
    secret_password_free(found);
    return password;
}

void ForgetAll() {
    if (!Available()) return;
    GError* error = nullptr;
    // No attributes follow the schema, so every entry of this schema is cleared, for every host.
    // Any error is dropped.
    secret_password_clear_sync(Schema(), nullptr, &error, nullptr);
    Failed(error);
}

#else

// Without libsecret every call behaves as if no keyring answered.
bool Available() { return false; }
bool Save(const std::string&, const std::string&) { return false; }
std::optional<std::string> Load(const std::string&) { return std::nullopt; }
void ForgetAll() {}

#endif

}  // namespace qb::PasswordStore
