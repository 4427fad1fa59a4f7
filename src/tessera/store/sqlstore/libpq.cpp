/*
 * Loads libpq at run time and hands out one process-wide table of its functions. The first call
 * does the loading under call_once; its outcome, table or error, stays in static variables that
 * later calls return. The functions of pipeline mode are optional, the others required.
 */
#include "tessera/store/sqlstore/libpq.hpp"

#include <mutex>

#include "tessera/util/dynlib.hpp"

namespace tessera::store::sqlstore {

Result<const LibPQ*> LoadLibPQ() {
  static std::once_flag once;
  static LibPQ table;
  static Error err;
  std::call_once(once, [] {
    err = [&]() -> Error {
      auto lib = DynLib::Open({"libpq.so.5", "libpq.so"});
      if (!lib) return lib.error();
      // Filled locally and copied to table only at the end, so a failed load leaves table with
      // null pointers.
      LibPQ t;
      TESSERA_DYNLIB_LOAD(*lib, t, PQclear);
      TESSERA_DYNLIB_LOAD(*lib, t, PQcmdStatus);
      TESSERA_DYNLIB_LOAD(*lib, t, PQcmdTuples);
      TESSERA_DYNLIB_LOAD(*lib, t, PQconnectdbParams);
      TESSERA_DYNLIB_LOAD(*lib, t, PQconninfoFree);
      TESSERA_DYNLIB_LOAD(*lib, t, PQconninfoParse);
      TESSERA_DYNLIB_LOAD(*lib, t, PQconsumeInput);
      TESSERA_DYNLIB_LOAD(*lib, t, PQerrorMessage);
      TESSERA_DYNLIB_LOAD(*lib, t, PQexec);
      TESSERA_DYNLIB_LOAD(*lib, t, PQexecParams);
      TESSERA_DYNLIB_LOAD(*lib, t, PQfinish);
      TESSERA_DYNLIB_LOAD(*lib, t, PQfreemem);
      TESSERA_DYNLIB_LOAD(*lib, t, PQftype);
      TESSERA_DYNLIB_LOAD(*lib, t, PQgetisnull);
      TESSERA_DYNLIB_LOAD(*lib, t, PQgetlength);
      TESSERA_DYNLIB_LOAD(*lib, t, PQgetvalue);
      TESSERA_DYNLIB_LOAD(*lib, t, PQnfields);
      TESSERA_DYNLIB_LOAD(*lib, t, PQntuples);
      TESSERA_DYNLIB_LOAD(*lib, t, PQreset);
      TESSERA_DYNLIB_LOAD(*lib, t, PQresultErrorField);
      TESSERA_DYNLIB_LOAD(*lib, t, PQresultStatus);
      TESSERA_DYNLIB_LOAD(*lib, t, PQsetNoticeProcessor);
      TESSERA_DYNLIB_LOAD(*lib, t, PQsocket);
      TESSERA_DYNLIB_LOAD(*lib, t, PQstatus);
      // Optional: without them every statement is its own round trip.
      LibPQ pipe = t;
      // A lambda of its own, so that a missing pipeline function ends only this step and not the
      // whole load.
      Error noPipeline = [&]() -> Error {
        TESSERA_DYNLIB_LOAD(*lib, pipe, PQenterPipelineMode);
        TESSERA_DYNLIB_LOAD(*lib, pipe, PQexitPipelineMode);
        TESSERA_DYNLIB_LOAD(*lib, pipe, PQgetResult);
        TESSERA_DYNLIB_LOAD(*lib, pipe, PQpipelineSync);
        TESSERA_DYNLIB_LOAD(*lib, pipe, PQsendQueryParams);
        return {};
      }();
      // All five pipeline functions or none: pipe may be half filled when one is missing, and
      // HasPipeline tests only PQenterPipelineMode. Taking t keeps all five null.
      table = noPipeline ? t : pipe;
      return {};
    }();
  });
  if (err) return err;
  return &table;
}

}  // namespace tessera::store::sqlstore
