#pragma once
// The four statements the gateway runs against the IRS database. Each one,
// on failure, writes the error's text alone on a line to standard output and
// returns the error; callers add their own status line.
#include <cstdint>
#include <string>
#include <vector>

#include "database/db.hpp"
#include "models/pesan_kirim.hpp"
#include "tessera/util/result.hpp"

namespace lintas {

// One received message into the inbox table; the server stores
// md5(sha1(digestInput)) in the sixth column.
tessera::Error InsertPesanTerima(DB& db, const std::string& waktu, const std::string& userTerminal,
                                 const std::string& pengirim, const std::string& isi,
                                 const std::string& digestInput);

// The values of one inbox row besides the terminal user.
struct InboxValues {
  std::string waktu, pengirim, isi, digestInput;
};

// Several inbox rows in one statement (the same columns and digest as
// InsertPesanTerima, one value group per row). On a transactional table a
// failure leaves none of them written. Unlike the other statements it
// writes nothing to the console: the caller tries the rows one by one then.
tessera::Error InsertPesanTerimaBatch(DB& db, const std::string& userTerminal, const std::vector<InboxValues>& rows);

// Whether the inbox holds a row of this terminal user, sender and digest
// input (the columns found by their position, as the insert writes them).
// Silent like InsertPesanTerimaBatch.
tessera::Result<bool> InboxHasRow(DB& db, const std::string& userTerminal, const std::string& pengirim,
                                  const std::string& digestInput);

// Ends on the server the inbox INSERT that lost its connection while it ran
// (lost: that statement's error). A statement whose client is gone goes on:
// waiting for a lock it may commit much later, so a look-up for its row is
// only sound once it has ended. Kills it (KILL QUERY, which a user may run
// on its own connections) and gives nil once no connection of that id runs
// an inbox INSERT any more; ErrLostInsertRunning while it still does (ask
// again a little later), or why the server could not be asked. Silent like
// InsertPesanTerimaBatch.
tessera::Error EndLostInsert(DB& db, const tessera::Error& lost);
extern const tessera::Error ErrLostInsertRunning;

// Today's outbox rows (by the server's date) for this terminal user, in the
// order the server gives them.
tessera::Result<std::vector<PesanKirim>> GetPesanTerima(DB& db, const std::string& userTerminal);

// Removes one outbox row; an id that is already gone is no error.
tessera::Error DeleteData(DB& db, const std::string& idPesanKirim);

// Removes several outbox rows in one statement; silent like
// InsertPesanTerimaBatch (the caller falls back to DeleteData per row).
tessera::Error DeleteDataBatch(DB& db, const std::vector<int64_t>& ids);

// The price route: the last row's jalurharga of table info, empty when the
// table is empty.
tessera::Result<std::string> GetJalurHarga(DB& db);

}  // namespace lintas
