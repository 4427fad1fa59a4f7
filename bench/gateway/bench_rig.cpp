/*
 * Fills and polls the gateway's SQL tables, times plain loops of the same statements and starts a
 * rig whose chat server counts what the program sends. A caller takes SeenBy before a burst,
 * inserts a backlog, waits with WaitCount for the rows to go and then gives the earlier reading to
 * DeliveredOnce. The raw loops work under a terminal of their own, so their rows stay out of
 * counts made for the gateway's.
 */
#include "bench_rig.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "database/irs.hpp"
#include "libs/inbox_row.hpp"

namespace lintas::bench {

using namespace std::chrono_literals;

std::string ContactUser(int i) { return fmt::format("62812000100{:02d}", i); }
// The same number as ContactUser in national form: 3 gives 0812-00010003 here and 6281200010003
// there.
std::string ContactNational(int i) { return fmt::format("0812-000100{:02d}", i); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Gives -1 when the query fails, which no real count equals, so WaitCount just polls again. The
// table name is pasted into the SQL, as a placeholder cannot stand for one.
long CountRows(DB& db, const char* table, const std::string& terminal) {
  auto r = db.Query(fmt::format("SELECT COUNT(*) FROM {} WHERE userserver=?", table), {terminal});
  if (!r.ok() || r->rows.empty() || !r->rows[0][0]) return -1;
  return std::stol(*r->rows[0][0]);
}

bool WaitCount(DB& db, const char* table, const std::string& terminal, long want, std::chrono::seconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    // Only an exact match ends the wait: a count that has gone past want runs into the timeout.
    if (CountRows(db, table, terminal) == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

tessera::Error InsertBacklog(DB& db, const std::string& terminal, int n) {
  constexpr int kChunk = 500;
  // 1200 rows go in as 500, 500 and 200. i runs on across statements, so contacts and transaction
  // numbers do too.
  for (int at = 0; at < n; at += kChunk) {
    int end = std::min(n, at + kChunk);
    std::string sql = "INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES ";
    std::vector<std::string> args;
    for (int i = at; i < end; ++i) {
      sql += i == at ? "(NOW(), ?, ?, ?)" : ", (NOW(), ?, ?, ?)";
      args.push_back(terminal);
      args.push_back(ContactNational(i % kContacts));
      args.push_back(fmt::format("Transaksi #{} berhasil. Saldo Anda Rp 125.000", i));
    }
    if (auto e = db.Exec(sql, args)) return e;
  }
  return {};
}

tessera::Result<double> RawOutbox(DB& db, int n) {
  auto t0 = Clock::now();
  if (auto e = InsertBacklog(db, kRawTerminal, n)) return e;
  auto rows = lintas::GetPesanTerima(db, kRawTerminal);
  if (!rows.ok()) return rows.error();
  // Rows left under this terminal by a loop that stopped early would show up here.
  if (static_cast<int>(rows->size()) != n) return tessera::Error::Format("raw select gave {} rows", rows->size());
  for (const auto& r : *rows) {
    if (auto e = lintas::DeleteData(db, std::to_string(r.IdPesanKirim))) return e;
  }
  return n / Seconds(Clock::now() - t0);
}

// The inserted rows are left in the table. Formatting and the digest are timed along with the
// INSERT.
tessera::Result<double> RawInbox(DB& db, int n, const std::string& jalurharga) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::string waktu = lintas::WaktuTerima(std::chrono::system_clock::now());
    std::string nomor = lintas::NomorPengirim(ContactUser(i % kContacts));
    std::string isi = fmt::format("SAL.{}.1234", i);
    if (auto e = lintas::InsertPesanTerima(db, waktu, kRawTerminal, nomor, isi,
                                           lintas::DigestInput(nomor, waktu, isi, jalurharga)))
      return e;
  }
  return n / Seconds(Clock::now() - t0);
}

tessera::Result<std::unique_ptr<GatewayRig>> StartRig(RigOptions o, std::vector<Contact>& contacts) {
  // At least 10 * 2 + 4 = 24; a larger request is kept.
  o.bundles = std::max(o.bundles, kContacts * static_cast<int>(std::size(kDevices)) + 4);
  auto rig = GatewayRig::Create(o);
  if (!rig.ok()) return tessera::Error::Wrap("rig", rig.error());
  // The chat server's own decryption of every copy would compete with the
  // program for the two cores; the copies are still counted.
  (*rig)->Chat().SetDecrypt(false);
  // The account's own phone: every message the program sends is also
  // encrypted for it, and its device list is never empty (an empty one
  // would be asked for again at every send).
  const auto& account = GatewayRig::Account();
  (*rig)->Chat().AddDevice(GatewayRig::PhoneJID(account.User, 0));
  // Holds plain pointers to the chat server's devices, so it must not be used after the rig is
  // gone.
  contacts.assign(kContacts, {});
  for (int i = 0; i < kContacts; ++i) {
    for (uint16_t d : kDevices) contacts[i].devices.push_back(&(*rig)->Chat().AddDevice(GatewayRig::PhoneJID(ContactUser(i), d)));
  }
  if (auto e = (*rig)->Start()) return tessera::Error::Wrap("start", e);
  return std::move(rig).value();
}

Seen SeenBy(GatewayRig& rig) { return Seen{rig.Chat().SentIDs().size(), rig.Chat().DeliveryCount()}; }

// Compares totals, so nothing else may be sent since before was read. For 1000 rows it wants 1000
// messages and 3000 copies.
std::string DeliveredOnce(GatewayRig& rig, Seen before, int n) {
  Seen now = SeenBy(rig);
  size_t sent = now.messages - before.messages;
  size_t copies = now.copies - before.copies;
  size_t wantCopies = static_cast<size_t>(n) * (std::size(kDevices) + 1);
  if (sent != static_cast<size_t>(n) || copies != wantCopies) {
    return fmt::format("{} messages sent and {} copies for {} rows", sent, copies, n);
  }
  return {};
}

}  // namespace lintas::bench
