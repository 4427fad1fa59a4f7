/*
 * Opens libcurl at run time and hands out a table of its functions. The first LoadLibCurl call
 * does the work, and concurrent callers wait for it in call_once. The result, table or error, is
 * kept for the life of the process, so a failed load is not retried.
 */
#include "tessera/libcurl.hpp"

#include <mutex>

#include "tessera/util/dynlib.hpp"

namespace tessera {

Result<const LibCurl*> LoadLibCurl() {
  static std::once_flag once;
  static LibCurl table;
  static Error err;
  std::call_once(once, [] {
    err = [&]() -> Error {
      auto lib = DynLib::Open({"libcurl.so.4", "libcurl.so"});
      if (!lib) return lib.error();
      LibCurl t;
      TESSERA_DYNLIB_LOAD(*lib, t, curl_easy_cleanup);
      TESSERA_DYNLIB_LOAD(*lib, t, curl_easy_getinfo);
      TESSERA_DYNLIB_LOAD(*lib, t, curl_easy_init);
      TESSERA_DYNLIB_LOAD(*lib, t, curl_easy_perform);
      TESSERA_DYNLIB_LOAD(*lib, t, curl_easy_setopt);
      TESSERA_DYNLIB_LOAD(*lib, t, curl_easy_strerror);
      TESSERA_DYNLIB_LOAD(*lib, t, curl_getdate);
      TESSERA_DYNLIB_LOAD(*lib, t, curl_global_init);
      TESSERA_DYNLIB_LOAD(*lib, t, curl_slist_append);
      TESSERA_DYNLIB_LOAD(*lib, t, curl_slist_free_all);
      if (t.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Error::New("failed to initialise libcurl");
      // Published only after initialisation succeeded; a failure leaves the shared table empty.
      table = t;
      return {};
    }();
  });
  if (err) return err;
  return &table;
}

const LibCurl& curl() { return **LoadLibCurl(); }

}  // namespace tessera
