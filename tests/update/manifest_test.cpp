// Manifests made by the signing tool (tools/rcunit-sign, OpenSSL) and checked by the unit: the
// signature over exactly the four fields, the key file, the digest of a package, the version
// order.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/handles.h"
#include "support.h"
#include "update/manifest.h"

namespace {

using support::output_of;

// Takes a package through the signing tool and back through the unit's code: the tool prints a
// manifest as JSON, manifest_read fills a Manifest, and manifest_verify checks it against a public
// key file. The fixture makes two key pairs, so that a sound signature by the wrong key can be
// told from a broken one. The remaining tests need no keys: they feed hand-written JSON to
// manifest_read, pin the exact text that is signed, and compare version_compare with dpkg itself.
std::string sign_tool() { return std::string(RCUNIT_SOURCE_DIR) + "/tools/rcunit-sign"; }


class Manifests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system((sign_tool() + " keygen " + key() + " " + pub() + " 2>&1").c_str()), 0);
    ASSERT_EQ(system((sign_tool() + " keygen " + dir.file("other.pem") + " " + dir.file("other.pub") + " 2>&1").c_str()), 0);
    // A small package of the unit's architecture.
    std::string pkg = dir.file("pkg");
    // The control file is the package's whole content. That is enough, as the tests need only its
    // name, version and architecture and the digest of the finished file.
    support::write_file(dir.file("control"), std::string("Package: rcunit\nVersion: 2.1.0\nArchitecture: ") +
                                                 unit_architecture() + "\nMaintainer: t <t@t>\nDescription: t\n");
    ASSERT_EQ(system(("mkdir -p " + pkg + "/DEBIAN && cp " + dir.file("control") + " " + pkg +
                      "/DEBIAN/control && dpkg-deb -b " + pkg + " " + deb() + " >/dev/null")
                         .c_str()),
              0);
  }
  std::string key() { return dir.file("private.pem"); }
  std::string pub() { return dir.file("public.pem"); }
  std::string deb() { return dir.file("rcunit.deb"); }
  Manifest signed_manifest(const std::string& private_key) {
    // The tool is given no field by hand: it takes name, version and architecture from the
    // package, which is why they can be compared with the control file later.
    std::string json = output_of(sign_tool() + " manifest " + private_key + " " + deb());
    JsonHandle root{cJSON_Parse(json.c_str())};
    Manifest m;
    std::string why;
    // On failure the JSON is printed beside the reason, as a tool that failed shows up here first,
    // as text that does not parse.
    EXPECT_TRUE(manifest_read(root.get(), m, why)) << why << ": " << json;
    return m;
  }
  support::TempDir dir;
};

TEST_F(Manifests, TheToolsSignatureVerifiesAndCoversEveryField) {
  Manifest m = signed_manifest(key());
  EXPECT_EQ(m.name, "rcunit");
  EXPECT_EQ(m.version, "2.1.0");
  EXPECT_EQ(m.architecture, unit_architecture());
  std::string digest, why;
  // The unit's own digest of the same file, so the tool and the unit must agree on what was
  // hashed.
  ASSERT_TRUE(file_sha256(deb(), digest, why)) << why;
  EXPECT_EQ(m.sha256, digest);
  EXPECT_EQ(manifest_verify(m, pub(), why), Verified::kOk) << why;

  // The last two rows pick the new character by the old one, so that the value surely differs: a
  // digest starting with "a" gets "b", any other gets "a". The altered signature keeps its length
  // and alphabet, so it fails as a signature and not as bad base64.
  struct Change {
    const char* what;
    void (*change)(Manifest&);
  } changes[] = {
      {"name", [](Manifest& x) { x.name = "rcunit-other"; }},
      {"version", [](Manifest& x) { x.version = "2.1.1"; }},
      {"architecture", [](Manifest& x) { x.architecture = "armhf-other"; }},
      {"sha256", [](Manifest& x) { x.sha256[0] = x.sha256[0] == 'a' ? 'b' : 'a'; }},
      {"signature", [](Manifest& x) { x.signature[0] = x.signature[0] == 'A' ? 'B' : 'A'; }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row; changes that piled up would hide a field the signature does not
    // cover.
    Manifest changed = m;
    c.change(changed);
    EXPECT_EQ(manifest_verify(changed, pub(), why), Verified::kBadSignature);
    EXPECT_EQ(why, "the manifest's signature does not verify with update_public_key");
  }
}

TEST_F(Manifests, OnlyTheConfiguredKeyCounts) {
  // Well signed, but by the second key pair. The key file is judged before the signature, so the
  // same manifest gives kNoKey, kBadKey or kBadSignature depending only on the path passed in.
  Manifest m = signed_manifest(dir.file("other.pem"));
  std::string why;
  EXPECT_EQ(manifest_verify(m, pub(), why), Verified::kBadSignature);
  EXPECT_EQ(manifest_verify(m, "", why), Verified::kNoKey);
  EXPECT_EQ(why, "no update_public_key is set: this unit takes no updates");
  EXPECT_EQ(manifest_verify(m, dir.file("missing.pem"), why), Verified::kBadKey);
  EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;
  // The private key's file, or an RSA key, is not an Ed25519 public key.
  EXPECT_EQ(manifest_verify(m, dir.file("other.pem"), why), Verified::kBadKey) << why;
  // A readable PEM public key of the wrong kind: being a key is not enough, it must be Ed25519.
  // The 1024 bits only keep the generation short.
  ASSERT_EQ(system(("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 2>/dev/null | openssl pkey -pubout -out " +
                    dir.file("rsa.pub") + " 2>/dev/null")
                       .c_str()),
            0);
  EXPECT_EQ(manifest_verify(m, dir.file("rsa.pub"), why), Verified::kBadKey);
  EXPECT_EQ(why, "update_public_key " + dir.file("rsa.pub") + " holds no Ed25519 public key (PEM)");
}

TEST(ManifestFields, ABadFieldIsNamed) {
  // With the "==" added below this makes 88 base64 characters, the length of exactly 64 bytes.
  // manifest_read looks at the form only, so the signature need not be a real one.
  const std::string sig(86, 'A');
  // Only the members, without braces; the row that uses it adds them.
  const std::string good = R"("name":"rcunit","version":"1.2.3","architecture":"amd64","sha256":")" + std::string(64, 'a') +
                           R"(","signature":")" + sig + "==\"";
  // Fields are checked in the order name, version, architecture, sha256, signature, and the first
  // bad one answers, so a row may stop after the field it is about. "=" is refused in a name
  // because the signed text writes each field as name=value. The last row's signature is valid
  // base64, but of 3 bytes.
  struct Case {
    std::string json;
    const char* why;  // "" : read
  } cases[] = {
      {"{" + good + "}", ""},
      {"[]", "the manifest is not an object"},
      {R"({"version":"1"})", "manifest.name is missing"},
      {R"({"name":7})", "manifest.name is not a string"},
      {R"({"name":"a=b","version":"1"})", "manifest.name is not a text of 1 to 128 characters without control characters or \"=\""},
      {R"({"name":"rcunit","version":"v1"})", "manifest.version is not a version (digits first, then letters, digits and .+~-:)"},
      {R"({"name":"rcunit","version":"1.0","architecture":"amd64","sha256":"ABC"})",
       "manifest.sha256 is not 64 lower-case hexadecimal digits"},
      {R"({"name":"rcunit","version":"1.0","architecture":"amd64","sha256":")" + std::string(64, 'a') +
           R"(","signature":"c2ln"})",
       "manifest.signature is not the base64 of 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    JsonHandle root{cJSON_Parse(c.json.c_str())};
    Manifest m;
    std::string why;
    // True exactly when no reason is expected, so a refusal without words fails the test too.
    EXPECT_EQ(manifest_read(root.get(), m, why), std::string(c.why).empty());
    EXPECT_EQ(why, c.why);
  }
}

TEST(ManifestFields, TheSignedTextIsExactlyTheFourFields) {
  // The signature is left empty, as it cannot be part of the text it signs. The first line, the
  // order and the closing line break all count: one byte changed here and signatures already made
  // no longer verify.
  Manifest m{"rcunit", "1.2.3", "arm64", std::string(64, 'f'), ""};
  EXPECT_EQ(manifest_signed_text(m),
            "rcunit-manifest-1\nname=rcunit\nversion=1.2.3\narchitecture=arm64\nsha256=" + std::string(64, 'f') + "\n");
}

TEST(Versions, AreOrderedAsDpkgOrdersThem) {
  // Runs of digits compare as numbers, so 1.10 is above 1.9 and 1.01 equals 1.1. "~" sorts before
  // even the end of the text, so 1.0~rc1 is below 1.0, while any other addition, as in 1.0+b1 or
  // 1.0.0, is above it.
  struct Case {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"1.0", "1.0", 0},      {"1.0", "1.1", -1},     {"1.10", "1.9", 1},     {"1.0", "1.0.1", -1},
      {"1.0~rc1", "1.0", -1}, {"1.0", "1.0+b1", -1},  {"1.0a", "1.0b", -1},   {"1.01", "1.1", 0},
      {"2", "10", -1},        {"1.0~rc1", "1.0~rc2", -1}, {"1.0.0", "1.0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int got = version_compare(c.a, c.b);
    // Only the sign of the result counts: the expression makes 1 of any positive number, -1 of any
    // negative one and 0 of zero.
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
    // Swapped arguments must give the opposite sign; an order that fails this could call each of
    // two versions older than the other.
    int back = version_compare(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    // dpkg itself agrees.
    std::string op = c.sign < 0 ? "lt" : c.sign > 0 ? "gt" : "eq";
    // dpkg exits with 0 when the relation holds, so the table itself is checked and not only the
    // unit's function.
    EXPECT_EQ(system(("dpkg --compare-versions '" + std::string(c.a) + "' " + op + " '" + c.b + "'").c_str()), 0);
  }
}

}  // namespace
