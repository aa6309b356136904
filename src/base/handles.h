// Ownership of the C libraries' handles: one deleter template, one alias per handle, so that no
// path can leak one and no file grows a deleter of its own.
#pragma once

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <dirent.h>
#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

// Calls `release` on a handle that is not null; what it returns is of no use at that point.
template <auto release>
struct Release {
  template <typename T>
  void operator()(T* handle) const {
    if (handle) release(handle);
  }
};

inline void free_memory(void* p) { free(p); }

using FileHandle = std::unique_ptr<FILE, Release<fclose>>;
using PipeHandle = std::unique_ptr<FILE, Release<pclose>>;
using DirHandle = std::unique_ptr<DIR, Release<closedir>>;
using JsonHandle = std::unique_ptr<cJSON, Release<cJSON_Delete>>;
// Text printed by cJSON (cJSON_Print*), released with cJSON_free.
using JsonText = std::unique_ptr<char, Release<cJSON_free>>;
using CurlHandle = std::unique_ptr<CURL, Release<curl_easy_cleanup>>;
using CurlList = std::unique_ptr<curl_slist, Release<curl_slist_free_all>>;
using MosquittoHandle = std::unique_ptr<struct mosquitto, Release<mosquitto_destroy>>;
// Memory from malloc/strdup.
using CText = std::unique_ptr<char, Release<free_memory>>;
