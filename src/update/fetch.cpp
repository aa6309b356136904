/*
 * Downloads a package to disk and explains in words what went wrong if it cannot. fetch_package
 * opens the .part file and hands its descriptor to transfer, which runs libcurl with three
 * callbacks: headers, body and progress. They share one Sink, which holds the limit, the bytes
 * written and the cause when a callback ends the transfer itself. transfer_failed reads that Sink
 * before libcurl's own code. Only after a good transfer, a sync and a close does the file get its
 * final name.
 */
#include "update/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <memory>

#include "base/handles.h"
#include "cloud/transfer.h"
#include "logging/excerpt.h"
#include "settings/settings.h"
#include "storage/files.h"

namespace {

using Url = std::unique_ptr<CURLU, Release<curl_url_cleanup>>;

// Copies one part of a parsed URL and frees libcurl's own string; a part that is absent gives "".
std::string part_of(const CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(const_cast<CURLU*>(u), part, &text, 0) != CURLUE_OK || !text) return "";
  std::string out = text;
  curl_free(text);
  return out;
}

std::string shown(const std::string& url) { return log_excerpt(url.data(), url.size()); }

// The body goes to the file as it arrives; the limit holds for bodies of unannounced size too.
struct Sink {
  int fd = -1;
  curl_off_t written = 0, limit = 0;
  bool too_large = false;
  // The errno of a failed write, kept because later calls may change errno before the reason is
  // put together; 0 when no write failed.
  int write_error = 0;
  bool first_written = false;
  const std::atomic<bool>* stop = nullptr;
  std::string location;  // the last response's Location header: where a refused redirect led
};

// libcurl hands over one header line at a time, without a terminating zero, hence the copy by
// length. With redirects the headers of several responses pass through here.
size_t read_header(char* data, size_t size, size_t count, void* user) {
  Sink& s = *static_cast<Sink*>(user);
  size_t bytes = size * count;
  std::string line(data, bytes);
  // A status line opens a new response, so a Location kept from the one before no longer applies.
  if (line.compare(0, 5, "HTTP/") == 0) s.location.clear();
  if (strncasecmp(line.c_str(), "location:", 9) == 0) {
    size_t b = line.find_first_not_of(" \t", 9);
    size_t e = line.find_last_not_of(" \t\r\n");
    // An empty header such as "Location:\r\n" gives b = 9 (the "\r") and e = 8 (the colon), so e <
    // b and the result is "".
    s.location = b == std::string::npos || e < b ? "" : line.substr(b, e - b + 1);
  }
  return bytes;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
  Sink& s = *static_cast<Sink*>(user);
  size_t bytes = size * count;
  // Compared with the room left rather than by adding to `written`, so the sum cannot overflow. A
  // chunk that fills the limit exactly still passes. Returning 0 makes libcurl end the transfer
  // with a plain write error, and the flag keeps the real cause.
  if (static_cast<curl_off_t>(bytes) > s.limit - s.written) {
    s.too_large = true;
    return 0;
  }
  if (!write_all(s.fd, data, bytes)) {
    s.write_error = errno;
    return 0;
  }
  s.written += static_cast<curl_off_t>(bytes);
  if (!s.first_written) {
    s.first_written = true;
    test_stop_point("update.downloading");
  }
  return bytes;
}

// Any value but 0 makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. libcurl also calls this
// while no data arrives, so a stalled download notices the stop as well.
int keep_going(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Sink*>(user)->stop->load() ? 1 : 0;
}

std::string write_failed(const std::string& path, int error) {
  if (error == ENOSPC || error == EDQUOT) return "the disk is full: " + path + " could not be written";
  return path + " could not be written: " + strerror(error);
}

// Why a transfer failed, in words that name the setting or the server's answer.
std::string transfer_failed(CURL* c, CURLcode res, const Sink& sink, const char* detail, const std::string& path) {
  const Settings& s = g_settings;
  // The Sink's causes come first: when write_body gives up, libcurl knows only that a write
  // failed, and its code would hide the limit or the full disk.
  if (sink.too_large || res == CURLE_FILESIZE_EXCEEDED)
    return "the package is larger than download_max_mb (" + std::to_string(s.download_max_mb) + " MiB)";
  if (sink.write_error) return write_failed(path, sink.write_error);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const std::string& redirect = sink.location;
  std::string text = detail[0] ? detail : curl_easy_strerror(res);
  switch (res) {
    case CURLE_HTTP_RETURNED_ERROR:
      return "the server answered HTTP " + std::to_string(status);
    case CURLE_UNSUPPORTED_PROTOCOL:
      // A redirect to a refused protocol is never requested, so the last status is still the
      // redirect's own 3xx, and Location tells where it led.
      if (status >= 300 && status < 400) {
        if (strncasecmp(redirect.c_str(), "http:", 5) == 0)
          return "the server redirected to plain HTTP (" + shown(redirect) + "), which is refused: only HTTPS";
        return "the server redirected to " + shown(redirect) + ", which is not HTTPS";
      }
      return text;
    case CURLE_OPERATION_TIMEDOUT: {
      // libcurl has one code for both time limits. The connection times tell them apart: they stay
      // 0 when no connection was made.
      curl_off_t connected = 0;
      curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &connected);
      if (connected == 0) curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0)
        return "no connection within http_connect_timeout_s (" + std::to_string(s.http_connect_timeout_s) + " s)";
      return "not done within http_timeout_s (" + std::to_string(s.http_timeout_s) + " s)";
    }
    case CURLE_ABORTED_BY_CALLBACK:
      return "the unit is stopping";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return "the server's certificate does not verify against " +
             (s.update_cafile.empty() ? std::string("the system's CAs") : "update_cafile " + s.update_cafile) +
             " (" + text + ")";
    default:
      return text;
  }
}

// Sets up the handle for one package; false when libcurl refuses a setting.
bool set_up(CURL* c, const std::string& url, Sink& sink, char* error_text) {
  const Settings& s = g_settings;
  const char* protocols = s.update_allow_http ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // libcurl keeps the pointers to this buffer and to the sink, so both must live as long as the
  // handle does.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, keep_going);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  // Despite its name this turns the progress callback on: without the 0, keep_going is not called
  // and a stop goes unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // A status of 400 or more fails the transfer, so that the server's error page is not saved as
  // the package.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // The program is multithreaded: libcurl's time limits must not use signals.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(s.http_connect_timeout_s));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(s.http_timeout_s));
  // Refuses a body whose announced size is over the limit before it is fetched; write_body covers
  // the rest.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, sink.limit);
  // Checked, unlike the settings above, because going on after a refusal would mean verifying
  // against libcurl's default CAs instead of the configured file.
  if (!s.update_cafile.empty() && curl_easy_setopt(c, CURLOPT_CAINFO, s.update_cafile.c_str()) != CURLE_OK) return false;
  // The first request and the redirects have separate protocol lists. If either were not accepted,
  // libcurl's wider defaults would apply, so the download does not start.
  return curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK;
}

// The transfer into the open file; false with the reason.
bool transfer(const std::string& url, int fd, const std::string& part, const std::atomic<bool>& stop, std::string& why) {
  // The order of these locals matters: they are destroyed in reverse, so the handle goes first,
  // while the sink, the error text and libcurl's global state still exist.
  CurlGlobal global;
  Sink sink;
  sink.fd = fd;
  // MiB to bytes, widened before the shift: 100 becomes 104857600.
  sink.limit = static_cast<curl_off_t>(g_settings.download_max_mb) << 20;
  sink.stop = &stop;
  char error_text[CURL_ERROR_SIZE] = "";
  CurlHandle curl(curl_easy_init());
  if (!curl || !set_up(curl.get(), url, sink, error_text)) {
    why = "libcurl cannot be set up for the download";
    return false;
  }
  CURLcode res = curl_easy_perform(curl.get());
  if (res != CURLE_OK) {
    why = transfer_failed(curl.get(), res, sink, error_text, part);
    return false;
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // Statuses from 400 up have failed already; this catches what libcurl counts as a success
  // without a package, such as a 3xx without a Location.
  if (status < 200 || status > 299) {
    why = "the server answered HTTP " + std::to_string(status);
    return false;
  }
  return true;
}

}  // namespace

// Judges only the URL as given. Where redirects may lead is settled by the protocol lists in
// set_up.
bool fetch_url_allowed(const std::string& url, std::string& why) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK || part_of(u.get(), CURLUPART_HOST).empty()) {
    why = "body.url is not a URL: " + shown(url);
    return false;
  }
  std::string scheme = part_of(u.get(), CURLUPART_SCHEME);
  if (scheme == "https" || (scheme == "http" && g_settings.update_allow_http)) return true;
  if (scheme == "http")
    why = "body.url is plain HTTP (" + shown(url) + "): only HTTPS, unless update_allow_http is set";
  else
    why = "body.url is not an HTTPS URL: " + shown(url);
  return false;
}

bool fetch_package(const std::string& url, const std::string& path, const std::atomic<bool>& stop, std::string& why) {
  std::string part = path + ".part";
  if (create_directory_if_not_exists(directory_of(path).c_str()) != 0) {
    why = directory_of(path) + " cannot be made: " + strerror(errno);
    return false;
  }
  // A .part left from an earlier try is emptied, not resumed. If a symbolic link stands under that
  // name, the open fails instead of writing to the link's target.
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    why = write_failed(part, errno);
    return false;
  }
  bool ok = transfer(url, fd, part, stop, why);
  // Synced before the rename, so that after a power cut the final name does not stand for data
  // that never reached the disk.
  if (ok && fsync(fd) != 0) {
    ok = false;
    why = write_failed(part, errno);
  }
  // The close runs in every case, since the descriptor must be released, but its error is reported
  // only when no earlier reason is in `why`.
  if (close(fd) != 0 && ok) {
    ok = false;
    why = write_failed(part, errno);
  }
  if (ok && rename(part.c_str(), path.c_str()) != 0) {
    ok = false;
    why = part + " cannot be renamed: " + strerror(errno);
  }
  if (!ok) {
    unlink(part.c_str());
    return false;
  }
  sync_directory(directory_of(path));
  return true;
}
