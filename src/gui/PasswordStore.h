#pragma once

// The console's saved password lives in the desktop's keyring (the Secret
// Service of the user's session), one entry per host, never in the
// preferences file. Without a keyring nothing is saved: auto-connect then
// asks for the password again.

#include <optional>
#include <string>

namespace qb::PasswordStore {

// Whether a keyring answers (asked once per process).
bool Available();
// Stores the password for the host; false when no keyring took it.
bool Save(const std::string& host, const std::string& password);
// The password stored for the host, or nothing.
std::optional<std::string> Load(const std::string& host);
// Removes every password the console stored.
void ForgetAll();

}  // namespace qb::PasswordStore
