/*
 * Reads an update's manifest, verifies its signature, and supplies the file digest and version
 * order needed to judge a package. manifest_read checks each field's form, and
 * manifest_signed_text then joins the fields into the bytes that manifest_verify checks. That
 * joining relies on the forms: without them, field values could blur the borders between lines.
 * Nothing is kept between calls; the key file is read anew at each verification, so a replaced key
 * counts from the next one.
 */
#include "update/manifest.h"

#include <cjson/cJSON.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/handles.h"

#ifndef RCUNIT_DEB_ARCH
// Used when the build names no architecture. update_check compares the value with the manifest's
// text, so a build for another architecture has to define it.
#define RCUNIT_DEB_ARCH "amd64"
#endif

namespace {

using Key = std::unique_ptr<EVP_PKEY, Release<EVP_PKEY_free>>;
using Digest = std::unique_ptr<EVP_MD_CTX, Release<EVP_MD_CTX_free>>;

// Line breaks and "=" are barred because the signed text consists of key=value lines: a name
// holding "\nversion=2" would read there like a field of its own. Bytes from 0x80 up pass, so
// UTF-8 is accepted.
bool plain_text(const std::string& s) {
  if (s.empty() || s.size() > 128) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == '=') return false;
  return true;
}

// The version also becomes a directory name under versions/. With no slash allowed and a digit
// first, it stays a single path component and cannot be "..".
bool version_text(const std::string& s) {
  if (s.empty() || s.size() > 64 || !isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s)
    if (!isalnum(c) && !strchr(".+~-:", c)) return false;
  return true;
}

// Lower case only, the form file_sha256 writes, so the two texts can be compared as they are.
bool hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (unsigned char c : s)
    if (!isdigit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

// The 64 bytes of a base64 signature, or false.
bool signature_bytes(const std::string& b64, std::vector<unsigned char>& out) {
  // 64 bytes are 21 groups of three and one byte over, so 22 groups of four characters: 88, the
  // last two being "==".
  if (b64.size() != 88 || b64.compare(86, 2, "==") != 0) return false;
  out.assign(66, 0);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n != 66) return false;  // 88 characters decode to 66 bytes, two of them padding
  out.resize(64);
  return true;
}

// Ranks a character for version_compare: "~" below the end of the text, then letters by their
// code, then other signs, lifted above the letters by 256. So "z" is 122 and "+" is 43 + 256 =
// 299. A digit ranks like the end, as both close a run of non-digits.
int order(char c) {
  if (c == '~') return -1;
  if (isdigit(static_cast<unsigned char>(c))) return 0;
  if (!c) return 0;
  if (isalpha(static_cast<unsigned char>(c))) return c;
  return c + 256;
}

}  // namespace

// The signer must build exactly these bytes; a change to a label, the order or a line end
// invalidates the signatures already made.
std::string manifest_signed_text(const Manifest& m) {
  return "rcunit-manifest-1\nname=" + m.name + "\nversion=" + m.version + "\narchitecture=" + m.architecture +
         "\nsha256=" + m.sha256 + "\n";
}

bool manifest_read(const cJSON* object, Manifest& out, std::string& why) {
  if (!cJSON_IsObject(object)) {
    why = "the manifest is not an object";
    return false;
  }
  struct Field {
    const char* key;
    std::string* value;
    bool (*valid)(const std::string&);
    const char* form;
  } fields[] = {
      {"name", &out.name, plain_text, "a text of 1 to 128 characters without control characters or \"=\""},
      {"version", &out.version, version_text, "a version (digits first, then letters, digits and .+~-:)"},
      {"architecture", &out.architecture, plain_text, "a text of 1 to 128 characters without control characters or \"=\""},
      {"sha256", &out.sha256, hex64, "64 lower-case hexadecimal digits"},
      {"signature", &out.signature, [](const std::string& s) {
         std::vector<unsigned char> b;
         return signature_bytes(s, b);
       }, "the base64 of 64 bytes"},
  };
  for (const Field& f : fields) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, f.key);
    // `item` is null for a missing key, which cJSON_IsString answers with false; the message then
    // tells missing from mistyped.
    if (!cJSON_IsString(item)) {
      why = std::string("manifest.") + f.key + (item ? " is not a string" : " is missing");
      return false;
    }
    *f.value = item->valuestring;
    // The value is stored before it is checked, so after a false `out` may hold a bad field and
    // lack the later ones.
    if (!f.valid(*f.value)) {
      why = std::string("manifest.") + f.key + " is not " + f.form;
      return false;
    }
  }
  return true;
}

Verified manifest_verify(const Manifest& m, const std::string& key_path, std::string& why) {
  if (key_path.empty()) {
    why = "no update_public_key is set: this unit takes no updates";
    return Verified::kNoKey;
  }
  FileHandle f{fopen(key_path.c_str(), "r")};
  if (!f) {
    why = "update_public_key " + key_path + " cannot be read: " + strerror(errno);
    return Verified::kBadKey;
  }
  Key key{PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr)};
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    why = "update_public_key " + key_path + " holds no Ed25519 public key (PEM)";
    return Verified::kBadKey;
  }
  std::vector<unsigned char> sig;
  std::string text = manifest_signed_text(m);
  Digest ctx{EVP_MD_CTX_new()};
  // Ed25519 does its own hashing, so no digest is named, and OpenSSL verifies it in a single call
  // over the whole text. Results are compared with 1 because errors can also be negative.
  bool ok = signature_bytes(m.signature, sig) && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(text.data()),
                             text.size()) == 1;
  if (!ok) {
    why = "the manifest's signature does not verify with update_public_key";
    return Verified::kBadSignature;
  }
  return Verified::kOk;
}

bool file_sha256(const std::string& path, std::string& hex, std::string& why) {
  FileHandle f{fopen(path.c_str(), "rb")};
  if (!f) {
    why = path + " cannot be read: " + strerror(errno);
    return false;
  }
  Digest ctx{EVP_MD_CTX_new()};
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    why = "no SHA-256 digest available";
    return false;
  }
  std::vector<unsigned char> buffer(1 << 16);
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), f.get())) > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), n);
  // fread returns 0 at the end and on an error alike; without this test the digest of a partly
  // read file would pass as the whole file's.
  if (ferror(f.get())) {
    why = path + " could not be read to its end";
    return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  hex.clear();
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return true;
}

int version_compare(const std::string& a, const std::string& b) {
  const char* x = a.c_str();
  const char* y = b.c_str();
  while (*x || *y) {
    int first_diff = 0;
    // The shorter text takes part with its end, ranked 0: "1.0~rc1" against "1.0" compares "~"
    // (-1) with the end (0) and is older. Neither pointer runs past its end, since a non-digit
    // never ranks 0 and so differs from an end or a digit.
    while ((*x && !isdigit(static_cast<unsigned char>(*x))) || (*y && !isdigit(static_cast<unsigned char>(*y)))) {
      int ox = order(*x), oy = order(*y);
      if (ox != oy) return ox - oy;
      ++x;
      ++y;
    }
    while (*x == '0') ++x;
    while (*y == '0') ++y;
    // With leading zeros gone, the longer run of digits is the larger number, and the first
    // difference decides only between runs of equal length. For 10 against 9, first_diff is -8,
    // but a digit remains on the left, so the result is 1.
    while (isdigit(static_cast<unsigned char>(*x)) && isdigit(static_cast<unsigned char>(*y))) {
      if (!first_diff) first_diff = *x - *y;
      ++x;
      ++y;
    }
    if (isdigit(static_cast<unsigned char>(*x))) return 1;
    if (isdigit(static_cast<unsigned char>(*y))) return -1;
    if (first_diff) return first_diff;
  }
  return 0;
}

const char* unit_architecture() { return RCUNIT_DEB_ARCH; }
