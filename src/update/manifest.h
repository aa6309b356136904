// An update's manifest: what a package is (name, version, architecture, SHA-256 of its bytes)
// and an Ed25519 signature over exactly those, made with the fleet's private key, which never
// goes near a unit. The unit holds only the public key (the setting update_public_key, a PEM
// file) and takes nothing that it does not verify.
#pragma once

#include <string>

struct cJSON;

struct Manifest {
  std::string name, version, architecture, sha256;  // sha256: 64 lower-case hexadecimal digits
  std::string signature;                             // base64 of the 64 signature bytes
};

// The bytes the signature covers: one line per field, in this order, each ending in "\n":
//   rcunit-manifest-1
//   name=<name>
//   version=<version>
//   architecture=<architecture>
//   sha256=<sha256>
std::string manifest_signed_text(const Manifest& m);

// Reads a manifest object; false with the reason (naming the field) when a field is missing, not
// a string, or not of its form (no control characters or "=" in the texts; a version of digits,
// letters and ".+~-:"; 64 hexadecimal digits; base64).
bool manifest_read(const cJSON* object, Manifest& out, std::string& why);

enum class Verified { kOk, kNoKey, kBadKey, kBadSignature };
// Verifies the signature with the public key in the PEM file `key_path` ("" : no key).
// `why` says what failed (the key file's problem, or that the signature does not verify).
Verified manifest_verify(const Manifest& m, const std::string& key_path, std::string& why);

// The SHA-256 of a file's bytes in lower-case hexadecimal; false with the reason.
bool file_sha256(const std::string& path, std::string& hex, std::string& why);

// Orders two versions as dpkg does for upstream versions: runs of digits compare as numbers,
// the rest character by character with letters before other signs and "~" before anything,
// even the end. <0, 0, >0.
int version_compare(const std::string& a, const std::string& b);

// The Debian architecture this program was built for ("amd64", "arm64", "armhf").
const char* unit_architecture();
