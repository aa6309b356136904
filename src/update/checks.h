// The update request judged at its arrival, in this order, each with a fault of its own: the
// key, the manifest and its signature, the architecture and name, the version, the unit's state,
// the URL. What comes after (the download, the digest, the unpacking) has its faults too.
#pragma once

#include <string>

#include "update/manifest.h"

// The reply codes 60..68 are these, in this order (messaging maps them).
enum class UpdateFault {
  kNone,
  kNoKey,         // no update_public_key, or it cannot be read, or holds no Ed25519 key
  kManifest,      // the manifest malformed (the field named), or its signature does not verify
  kArchitecture,  // another architecture, or not this program's package
  kVersion,       // not newer than the running version (older only with allow_downgrade)
  kBusy,          // not at rest, held by a driver, stopping, or an update already under way
  kUrl,           // not an HTTPS URL (plain HTTP only with update_allow_http)
  kDownload,      // the download failed
  kDigest,        // the package's SHA-256 is not the manifest's
  kInstall,       // unpacking, installing or switching to the version failed
};

struct UpdateRequest {
  std::string url;
  Manifest manifest;
  std::string manifest_problem;  // "" when the manifest was read whole
  bool allow_downgrade = false;
};

// What keeps the unit from an update now ("" when nothing does): the motion state, a driver's
// hold, an update under way (`busy_with` names its version, "" for none) or on trial.
std::string update_unit_busy(const std::string& busy_with);

// The checks at arrival, in their order; kNone, or the first fault with its reason in `why`.
UpdateFault update_check(const UpdateRequest& request, const std::string& running, const std::string& busy_with,
                         std::string& why);
