// The settings in force as text, for the diagnostics answer, with every secret redacted: the
// broker password, any setting named like a password, a token or a secret, a value that holds
// key material (a PEM block), and the password in a URL's user information. File names stay.
#pragma once

#include <string>
#include <utility>
#include <vector>

constexpr char kRedacted[] = "(redacted)";

// `value` as it may be shown for the setting `key`.
std::string setting_redacted(const std::string& key, const std::string& value);
// Every setting (base_dir first, then settings_keys()'s order) with its value in force, redacted.
std::vector<std::pair<std::string, std::string>> settings_shown();
