// An update's package, fetched with libcurl straight into a file beside its target (never
// into memory): HTTPS only, redirects too, unless update_allow_http; at most download_max_mb;
// within http_connect_timeout_s and http_timeout_s; the server's certificate checked against
// update_cafile (empty: the system's CAs).
#pragma once

#include <atomic>
#include <string>

// Whether `url` may be fetched: an https URL with a host, or http with update_allow_http.
// false with the reason ("body.url is plain HTTP ...", "body.url is not a URL").
bool fetch_url_allowed(const std::string& url, std::string& why);

// Fetches `url` into "<path>.part", synced, then renames it to `path` (directory synced).
// false with the reason (the HTTP status, a redirect to plain HTTP, too large, a time limit,
// the disk full, the certificate, a stop); nothing of it is left then. `stop`, when it becomes
// true, ends the transfer ("the unit is stopping"). Crash tests: stops at "update.downloading"
// once the first bytes are written (test_stop_point).
bool fetch_package(const std::string& url, const std::string& path, const std::atomic<bool>& stop, std::string& why);
