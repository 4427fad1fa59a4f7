/*
 * Moves messages between the gateway and the IRS database: received ones are inserted into the
 * inbox table, and those to be sent are read from the outbox table and deleted by id. The
 * single-row calls and the reads print their error through report, while the batch calls,
 * InboxHasRow and EndLostInsert only return it. After an insert that lost its connection,
 * EndLostInsert has to succeed before InboxHasRow can tell whether the row was written.
 */
#include "database/irs.hpp"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace lintas {
namespace {

using tessera::Error;
using tessera::Result;

// There is no column list, so the six values go in by position: 0, time, terminal user, sender,
// text, digest. InboxHasRow relies on this order, and EndLostInsert on the opening words being
// those of kInsertPrefix.
constexpr const char* kInsert = "INSERT INTO pesanterimacentergt VALUE (0,?, ?, ?, ?, md5(sha1(?)))";
// How the server lists a running inbox INSERT, single or combined.
constexpr std::string_view kInsertPrefix = "INSERT INTO pesanterimacentergt ";
constexpr const char* kSelect =
    "SELECT * FROM pesankirimcenterGT WHERE userserver=? AND DATE(WaktuKirim)=current_date()";
constexpr const char* kDelete = "DELETE FROM pesankirimcenterGT WHERE idpesankirim=?";
constexpr const char* kJalurHarga = "SELECT jalurharga FROM info";

// The driver's error goes to standard output, alone on its line.
Error report(Error e) {
  if (e) {
    std::string line = e.Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return e;
}

Result<PesanKirim> toPesanKirim(const Row& r) {
  static const char* names[] = {"idpesankirim", "WaktuKirim", "userserver", "UntukUser", "Isi"};
  if (r.size() != 5) return Error::Format("outbox row has {} columns, expected 5", r.size());
  for (size_t i = 0; i < 5; ++i) {
    if (!r[i]) return Error::Format("outbox column {} ({}) is NULL", i + 1, names[i]);
  }
  PesanKirim p;
  const std::string& id = *r[0];
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), p.IdPesanKirim);
  // The whole text must be a number: for "12a" parsing stops at the a, before the end, and the row
  // is refused.
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) {
    return Error::Format("outbox column 1 (idpesankirim) is not an integer: \"{}\"", id);
  }
  p.WaktuKirim = *r[1];
  p.UserServer = *r[2];
  p.UntukUser = *r[3];
  p.Isi = *r[4];
  return p;
}

}  // namespace

Error InsertPesanTerima(DB& db, const std::string& waktu, const std::string& userTerminal,
                        const std::string& pengirim, const std::string& isi, const std::string& digestInput) {
  return report(db.Exec(kInsert, {waktu, userTerminal, pengirim, isi, digestInput}));
}

Error InsertPesanTerimaBatch(DB& db, const std::string& userTerminal, const std::vector<InboxValues>& rows) {
  if (rows.empty()) return {};
  // kInsert already holds the first value group, so the loop adds one for each further row: two
  // rows give two groups and ten arguments.
  std::string sql = kInsert;
  std::vector<std::string> args;
  args.reserve(rows.size() * 5);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) sql += ", (0,?, ?, ?, ?, md5(sha1(?)))";
    const InboxValues& r = rows[i];
    // The order must follow the placeholders in kInsert.
    args.insert(args.end(), {r.waktu, userTerminal, r.pengirim, r.isi, r.digestInput});
  }
  return db.Exec(sql, args);
}

Result<bool> InboxHasRow(DB& db, const std::string& userTerminal, const std::string& pengirim,
                        const std::string& digestInput) {
  // The inbox is written by position: its columns are looked up by position
  // too, their names quoted as identifiers.
  auto cols = db.Query(
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND "
      "TABLE_NAME='pesanterimacentergt' ORDER BY ORDINAL_POSITION");
  if (!cols.ok()) return cols.error();
  // The positions used below hold only for a table of six columns. An inbox missing from the
  // current database gives 0 rows here and is refused too.
  if (cols->rows.size() != 6) return Error::Format("inbox table has {} columns, expected 6", cols->rows.size());
  auto ident = [&](size_t i) {
    std::string out = "`";
    // A backtick inside a name is doubled, as MySQL requires within a quoted identifier.
    for (char ch : cols->rows[i].at(0).value_or("")) {
      out += ch;
      if (ch == '`') out += '`';
    }
    return out + "`";
  };
  // Positions count from 0: 2 is the terminal user, 3 the sender and 5 the digest, matching the
  // values of kInsert.
  const std::string sql = "SELECT 1 FROM pesanterimacentergt WHERE " + ident(2) + "=? AND " + ident(3) + "=? AND " +
                          ident(5) + "=md5(sha1(?)) LIMIT 1";
  auto r = db.Query(sql, {userTerminal, pengirim, digestInput});
  if (!r.ok()) return r.error();
  return !r->rows.empty();
}

const Error ErrLostInsertRunning = Error::New("the broken-off insert is still running on the database server");

Error EndLostInsert(DB& db, const Error& lost) {
  auto* m = lost.As<MySQLError>();
  if (!m || m->ThreadId() == 0) return {};  // never executed: nothing runs
  const std::string id = std::to_string(m->ThreadId());
  // The id alone could name another connection after a server restart: only
  // a connection running an inbox INSERT is ours.
  auto running = [&]() -> Result<bool> {
    auto p = db.Query("SELECT COMMAND, INFO FROM information_schema.PROCESSLIST WHERE ID=?", {id});
    if (!p.ok()) return Error::Wrap("failed to look for the broken-off insert", p.error());
    if (p->rows.empty()) return false;
    const Row& r = p->rows[0];
    // A sleeping connection is between statements, and INFO is NULL when nothing runs. The prefix
    // test keeps the kill away from an unrelated statement under the same id.
    return r.size() == 2 && r[0] != "Sleep" && r[1] && r[1]->starts_with(kInsertPrefix);
  };
  TRY_ASSIGN(bool before, running());
  if (!before) return {};
  if (Error e = db.Exec("KILL QUERY ?", {id})) {
    auto* k = e.As<MySQLError>();
    if (!k || k->Code() != 1094) return Error::Wrap("failed to end the broken-off insert", e);  // 1094: gone already
  }
  // KILL QUERY only asks the statement to stop, and it may take a while to do so, so a second look
  // decides the result.
  TRY_ASSIGN(bool after, running());
  return after ? ErrLostInsertRunning : Error{};
}

Result<std::vector<PesanKirim>> GetPesanTerima(DB& db, const std::string& userTerminal) {
  auto rows = db.Query(kSelect, {userTerminal});
  if (!rows.ok()) return report(rows.error());
  // SELECT * must give exactly the five outbox columns.
  if (rows->columns.size() != 5) {
    return report(Error::Format("outbox table has {} columns, expected 5", rows->columns.size()));
  }
  std::vector<PesanKirim> out;
  out.reserve(rows->rows.size());
  for (const Row& r : rows->rows) {
    auto p = toPesanKirim(r);
    // One unreadable row fails the whole call; the rows converted before it are not returned.
    if (!p.ok()) return report(p.error());
    out.push_back(std::move(p).value());
  }
  return out;
}

Error DeleteData(DB& db, const std::string& idPesanKirim) { return report(db.Exec(kDelete, {idPesanKirim})); }

Error DeleteDataBatch(DB& db, const std::vector<int64_t>& ids) {
  // An empty IN list is not valid SQL.
  if (ids.empty()) return {};
  std::string sql = "DELETE FROM pesankirimcenterGT WHERE idpesankirim IN (?";
  std::vector<std::string> args;
  args.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // The text starts with one placeholder, so three ids give (?,?,?).
    if (i > 0) sql += ",?";
    args.push_back(std::to_string(ids[i]));
  }
  sql += ")";
  return db.Exec(sql, args);
}

Result<std::string> GetJalurHarga(DB& db) {
  auto rows = db.Query(kJalurHarga);
  if (!rows.ok()) return report(rows.error());
  std::string value;
  for (const Row& r : rows->rows) {
    // A NULL in any row fails the call, even when a later row holds a value.
    if (r.size() != 1 || !r[0]) return report(Error::New("info column jalurharga is NULL"));
    value = *r[0];
  }
  return value;
}

}  // namespace lintas
