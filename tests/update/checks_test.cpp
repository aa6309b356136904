// The update request's checks at arrival: each fault in its place in the order, the first one
// found answering, with manifests signed by the openssl tool as the signing tool signs them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "base/handles.h"
#include "settings/settings.h"
#include "support.h"
#include "update/checks.h"
#include "update/state.h"

namespace {

using support::output_of;


// Signs requests with a key pair made for the test and hands them to update_check, comparing both
// the fault and the exact words. In the table each case starts from a request that passes, changes
// it, the settings or the busy text, and often breaks more than one thing, so the answer shows
// which check comes first. The key's path travels through the global g_settings, which is why each
// case puts the settings back. The last test writes a state and a link to disk and asks
// update_unit_busy what they mean together.
class Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    support::start_logging(base.path() + "/");
    std::string tool = std::string(RCUNIT_SOURCE_DIR) + "/tools/rcunit-sign";
    // ASSERT ends SetUp here when the tool fails, before the settings name a key that was never
    // made.
    ASSERT_EQ(system((tool + " keygen " + keys.file("private.pem") + " " + keys.file("public.pem")).c_str()), 0);
    g_settings.update_public_key = keys.file("public.pem");
  }
  // A request for `version` of the unit's architecture, signed, at an https URL.
  UpdateRequest signed_request(const std::string& version, const std::string& arch = unit_architecture(),
                               const std::string& name = "rcunit") {
    UpdateRequest r;
    r.url = "https://updates.example/rcunit.deb";
    // The digest is 64 times "a", with no package behind it: these checks look at the request
    // alone, so only its form and the signature over it count.
    r.manifest = Manifest{name, version, arch, std::string(64, 'a'), ""};
    support::write_file(keys.file("text"), manifest_signed_text(r.manifest));
    // Ed25519 signs the message itself, so -rawin hands openssl the text and not a digest. Without
    // -w0 the 88 base64 characters of a 64-byte signature would be broken at 76, and the line
    // break would end up in the field.
    r.manifest.signature = output_of("openssl pkeyutl -sign -inkey " + keys.file("private.pem") + " -rawin -in " +
                                     keys.file("text") + " | base64 -w0");
    return r;
  }
  // The same request for another version, architecture or name, signed again.
  UpdateRequest resigned(const UpdateRequest& r, const std::string& version, const std::string& arch,
                                const std::string& name) {
    // Version, architecture and name are under the signature: changed in place they would answer
    // kManifest, and the later checks would not be reached. The URL is not signed and is carried
    // over; other fields of the request are not.
    UpdateRequest out = signed_request(version, arch, name);
    out.url = r.url;
    return out;
  }
  support::TempDir base, keys;
};

TEST_F(Checks, TheFirstFaultInTheOrderAnswers) {
  struct Case {
    const char* what;
    std::function<void(UpdateRequest&, std::string& busy)> change;
    UpdateFault fault;
    std::string why;
  } cases[] = {
      {"all well", [](UpdateRequest&, std::string&) {}, UpdateFault::kNone, ""},
      {"no key, whatever else", [](UpdateRequest& r, std::string&) { g_settings.update_public_key = ""; r.manifest_problem = "manifest.name is missing"; },
       UpdateFault::kNoKey, "no update_public_key is set: this unit takes no updates"},
      {"a key file that holds no key", [](UpdateRequest&, std::string&) { g_settings.update_public_key = "/dev/null"; },
       UpdateFault::kNoKey, "update_public_key /dev/null holds no Ed25519 public key (PEM)"},
      {"a malformed manifest before its architecture",
       [](UpdateRequest& r, std::string&) { r.manifest_problem = "manifest.sha256 is missing"; r.manifest.architecture = "x"; },
       UpdateFault::kManifest, "manifest.sha256 is missing"},
      {"a changed field", [](UpdateRequest& r, std::string&) { r.manifest.sha256[0] = 'b'; }, UpdateFault::kManifest,
       "the manifest's signature does not verify with update_public_key"},
      {"another architecture before the version",
       [&](UpdateRequest& r, std::string&) { r = resigned(r, "1.0.0", "s390x-other", "rcunit"); }, UpdateFault::kArchitecture,
       std::string("the package is for s390x-other, this unit is ") + unit_architecture()},
      {"another program", [&](UpdateRequest& r, std::string&) { r = resigned(r, "2.0.0", unit_architecture(), "rcunit-x"); },
       UpdateFault::kArchitecture, "the package is rcunit-x, not rcunit"},
      {"the running version before the unit's state",
       [&](UpdateRequest& r, std::string& busy) { r = resigned(r, "1.5.0", unit_architecture(), "rcunit"); busy = "3.0.0"; },
       UpdateFault::kVersion, "version 1.5.0 is already running"},
      {"an older version", [&](UpdateRequest& r, std::string&) { r = resigned(r, "1.4.9", unit_architecture(), "rcunit"); },
       UpdateFault::kVersion, "version 1.4.9 is older than the running 1.5.0 (a downgrade needs \"allow_downgrade\":true)"},
      {"an older version allowed, an update under way",
       [&](UpdateRequest& r, std::string& busy) {
         // The assignment replaces the whole request, so the downgrade flag and the URL must be
         // set after it. The ftp URL is wrong too, yet kBusy answers, because the unit's state is
         // asked before the URL.
         r = resigned(r, "1.4.9", unit_architecture(), "rcunit");
         r.allow_downgrade = true;
         busy = "3.0.0";
         r.url = "ftp://x/y";
       },
       UpdateFault::kBusy, "an update to version 3.0.0 is already under way"},
      {"plain HTTP", [](UpdateRequest& r, std::string&) { r.url = "http://updates.example/rcunit.deb"; }, UpdateFault::kUrl,
       "body.url is plain HTTP (http://updates.example/rcunit.deb): only HTTPS, unless update_allow_http is set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two cases change the key's path in g_settings. Left so, the cases after them would answer
    // kNoKey.
    Settings saved = g_settings;
    // Version 2.0.0 against the running 1.5.0 is an upgrade, so the unchanged request gives kNone
    // and an empty reason.
    UpdateRequest r = signed_request("2.0.0");
    std::string busy, why;
    c.change(r, busy);
    EXPECT_EQ(update_check(r, "1.5.0", busy, why), c.fault);
    EXPECT_EQ(why, c.why);
    g_settings = saved;
  }
}

TEST_F(Checks, AVersionOnTrialTakesNoOtherUpdate) {
  // The link's text alone tells the running version; the test makes no directory versions/1.5.0
  // behind it.
  ASSERT_EQ(symlink("versions/1.5.0", base.file("current").c_str()), 0);
  UpdateState s;
  s.step = "trial";
  s.version = "1.5.0";
  s.previous = "1.4.0";
  ASSERT_EQ(update_state_write(s), 0);
  // Busy because the state says "trial" and its version, 1.5.0, is also the one that current
  // names.
  EXPECT_EQ(update_unit_busy(""), "version 1.5.0 is still on trial");
  // A trial of a version that does not run (it went back) holds nothing up.
  s.version = "1.6.0";
  // The step is still "trial", but 1.6.0 is not what current names, so the unit is free.
  ASSERT_EQ(update_state_write(s), 0);
  EXPECT_EQ(update_unit_busy(""), "");
}

}  // namespace
