#pragma once
// libcurl, opened when the first download starts.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "tessera/util/result.hpp"

namespace tessera {

struct LibCurl {
  decltype(&::curl_easy_cleanup) curl_easy_cleanup = nullptr;
  decltype(&::curl_easy_getinfo) curl_easy_getinfo = nullptr;
  decltype(&::curl_easy_init) curl_easy_init = nullptr;
  decltype(&::curl_easy_perform) curl_easy_perform = nullptr;
  decltype(&::curl_easy_setopt) curl_easy_setopt = nullptr;
  decltype(&::curl_easy_strerror) curl_easy_strerror = nullptr;
  decltype(&::curl_getdate) curl_getdate = nullptr;
  decltype(&::curl_global_init) curl_global_init = nullptr;
  decltype(&::curl_slist_append) curl_slist_append = nullptr;
  decltype(&::curl_slist_free_all) curl_slist_free_all = nullptr;
};

// Loads libcurl once (and initialises it); later calls give the same table
// or the same error.
Result<const LibCurl*> LoadLibCurl();
// The table; only after LoadLibCurl succeeded.
const LibCurl& curl();

}  // namespace tessera
