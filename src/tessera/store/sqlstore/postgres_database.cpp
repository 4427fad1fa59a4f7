#include "tessera/store/sqlstore/postgres_database.hpp"

#include "tessera/store/sqlstore/libpq.hpp"
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "tessera/store/store.hpp"

namespace tessera::store::sqlstore {

namespace {

// Loaded by Open before any other call here.
const LibPQ* gPQ = nullptr;
const LibPQ& pq() { return *gPQ; }

// Type OIDs of the columns converted from their text form.
constexpr Oid kBoolOID = 16;
constexpr Oid kByteaOID = 17;
constexpr Oid kInt8OID = 20;
constexpr Oid kInt2OID = 21;
constexpr Oid kInt4OID = 23;
constexpr Oid kOidOID = 26;
constexpr Oid kFloat4OID = 700;
constexpr Oid kFloat8OID = 701;

bool StartsWith(std::string_view s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// Where the password may stand in an address: [first, second) spans, sorted
// and not overlapping. Wider than what libpq reads where an operator may
// have left a character unencoded: all of it is hidden.
std::vector<std::pair<size_t, size_t>> PasswordSpans(std::string_view a) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t start = 0;
  if (StartsWith(a, "postgresql://")) {
    start = 13;
  } else if (StartsWith(a, "postgres://")) {
    start = 11;
  }
  if (start) {
    // libpq ends the user and password at the first '@' before any '/'. A
    // password with '@', '/', '?' or '#' written as it is would end early or
    // not be seen as one at all (and then be shown as host or path), so
    // everything from the first ':' up to the last '@' is hidden.
    size_t at = a.rfind('@');
    if (at != std::string_view::npos && at >= start) {
      size_t colon = a.find(':', start);
      if (colon < at) out.emplace_back(colon + 1, at);
    }
    // A password given as a parameter: up to the next '&'.
    for (size_t p = a.find("password=", start); p != std::string_view::npos; p = a.find("password=", p + 1)) {
      if (a[p - 1] != '?' && a[p - 1] != '&') continue;
      size_t amp = a.find('&', p + 9);
      out.emplace_back(p + 9, amp == std::string_view::npos ? a.size() : amp);
    }
  } else {
    // key = value pairs; a value may be quoted with ' and hold \' and \\.
    size_t i = 0;
    auto space = [&](size_t k) { return k < a.size() && std::isspace(static_cast<unsigned char>(a[k])); };
    while (i < a.size()) {
      while (space(i)) ++i;
      size_t keyStart = i;
      while (i < a.size() && a[i] != '=' && !space(i)) ++i;
      std::string_view key = a.substr(keyStart, i - keyStart);
      while (space(i)) ++i;
      if (i >= a.size() || a[i] != '=') break;
      ++i;
      while (space(i)) ++i;
      size_t valStart = i;
      if (i < a.size() && a[i] == '\'') {
        ++i;
        while (i < a.size() && a[i] != '\'') i += (a[i] == '\\' && i + 1 < a.size()) ? 2 : 1;
        if (i < a.size()) ++i;
      } else {
        while (i < a.size() && !space(i)) i += (a[i] == '\\' && i + 1 < a.size()) ? 2 : 1;
      }
      if (key == "password") out.emplace_back(valStart, std::min(i, a.size()));
    }
  }
  std::sort(out.begin(), out.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (auto span : out) {
    if (span.second <= span.first) continue;
    if (!merged.empty() && span.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

// The passwords libpq reads from the address (decoded); none when libpq
// cannot be loaded or cannot read the address.
std::vector<std::string> ParsedPasswords(const std::string& address) {
  std::vector<std::string> out;
  auto lib = LoadLibPQ();
  if (!lib) return out;
  char* errmsg = nullptr;
  PQconninfoOption* opts = (*lib)->PQconninfoParse(address.c_str(), &errmsg);
  if (errmsg) (*lib)->PQfreemem(errmsg);
  if (!opts) return out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val && *o->val) out.emplace_back(o->val);
  }
  (*lib)->PQconninfoFree(opts);
  return out;
}

// The secrets of an address: the text of each password span, and what
// libpq reads as the password where no span holds it (a short password
// already hidden in a span is not hunted for elsewhere: "p" would mask
// every p of the text).
std::vector<std::string> AddressSecrets(std::string_view address) {
  std::vector<std::string> out;
  for (auto [b, e] : PasswordSpans(address)) out.emplace_back(address.substr(b, e - b));
  for (auto& pw : ParsedPasswords(std::string(address))) {
    bool hidden = false;
    for (const auto& s : out) hidden = hidden || s.find(pw) != std::string::npos;
    if (!hidden) out.push_back(std::move(pw));
  }
  return out;
}

// text with every occurrence of a secret replaced by "****". libpq quotes
// the part of an address it could not use ("could not translate host name
// "pass@host""), which may hold a piece of the password: a double-quoted
// part that is a piece of a secret, holds one, or stands in address where a
// password span does, is hidden as a whole.
std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets, std::string_view address = {}) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 4)) text.replace(at, s.size(), "****");
  }
  const auto spans = PasswordSpans(address);
  auto overlapsSpan = [&](const std::string& q) {
    for (size_t at = address.find(q); at != std::string_view::npos; at = address.find(q, at + 1)) {
      for (auto [b, e] : spans) {
        if (at < e && at + q.size() > b) return true;
      }
    }
    return false;
  };
  for (size_t open = text.find('"'); open != std::string::npos;) {
    size_t close = text.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::string quoted = text.substr(open + 1, close - open - 1);
    bool piece = !quoted.empty() && quoted != "****" && overlapsSpan(quoted);
    for (const auto& s : secrets) {
      piece = piece || (!quoted.empty() && quoted != "****" &&
                        (s.find(quoted) != std::string::npos || (s.size() >= 3 && quoted.find(s) != std::string::npos)));
    }
    if (piece) {
      text.replace(open + 1, quoted.size(), "****");
      close = open + 5;
    }
    open = text.find('"', close + 1);
  }
  return text;
}

std::string FirstLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return s;
}

Bytes DecodeBytea(const char* p, size_t n) {
  Bytes out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  if (n >= 2 && p[0] == '\\' && p[1] == 'x') {
    out.reserve((n - 2) / 2);
    for (size_t i = 2; i + 1 < n; i += 2) out.push_back(static_cast<uint8_t>(nib(p[i]) << 4 | nib(p[i + 1])));
    return out;
  }
  // The older escape form: \\ for a backslash, \ooo in octal for other bytes.
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\\' && i + 1 < n && p[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (p[i] == '\\' && i + 3 < n) {
      out.push_back(static_cast<uint8_t>((p[i + 1] - '0') << 6 | (p[i + 2] - '0') << 3 | (p[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(static_cast<uint8_t>(p[i]));
    }
  }
  return out;
}

Value ColumnValue(const PGresult* res, int r, int c) {
  if (pq().PQgetisnull(res, r, c)) return Value();
  const char* p = pq().PQgetvalue(res, r, c);
  const auto n = static_cast<size_t>(pq().PQgetlength(res, r, c));
  switch (pq().PQftype(res, c)) {
    case kBoolOID:
      return Value(static_cast<int64_t>(n > 0 && p[0] == 't'));
    case kInt2OID:
    case kInt4OID:
    case kInt8OID:
    case kOidOID: {
      int64_t v = 0;
      std::from_chars(p, p + n, v);
      return Value(v);
    }
    case kFloat4OID:
    case kFloat8OID:
      return Value(std::strtod(p, nullptr));
    case kByteaOID:
      return Value(DecodeBytea(p, n));
    default:
      return Value(std::string(p, n));
  }
}

struct ResultFree {
  void operator()(PGresult* r) const { pq().PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

void IgnoreNotice(void*, const char*) {}

}  // namespace

std::string MaskPassword(std::string_view address) {
  std::string out(address);
  auto spans = PasswordSpans(address);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) out.replace(it->first, it->second - it->first, "****");
  // What libpq itself calls the password, wherever it still shows.
  std::vector<std::string> parsed;
  for (const auto& s : AddressSecrets(address)) {
    if (out.find(s) != std::string::npos) parsed.push_back(s);
  }
  return RedactSecrets(std::move(out), parsed);
}

Result<std::shared_ptr<Database>> PostgresDatabase::Open(std::string_view address) {
  std::shared_ptr<PostgresDatabase> d(new PostgresDatabase());
  d->address_ = std::string(address);
  d->secrets_ = AddressSecrets(address);
  // Parsed first: an address that libpq cannot read is reported here, with
  // whatever libpq quotes of it cleaned of the password.
  auto lib = LoadLibPQ();
  if (!lib) return Error::Wrap("failed to open PostgreSQL store", lib.error());
  gPQ = *lib;
  char* errmsg = nullptr;
  PQconninfoOption* opts = pq().PQconninfoParse(d->address_.c_str(), &errmsg);
  if (!opts) {
    std::string msg = errmsg ? FirstLine(errmsg) : "invalid connection string";
    if (errmsg) pq().PQfreemem(errmsg);
    return Error::New(d->Redact(std::move(msg)));
  }
  pq().PQconninfoFree(opts);
  std::lock_guard<std::mutex> l(d->conn_mu_);
  TRY(d->Connect());
  d->open_ = true;
  return std::shared_ptr<Database>(std::move(d));
}

PostgresDatabase::~PostgresDatabase() { Close(); }

std::string PostgresDatabase::Redact(std::string text) const {
  return RedactSecrets(std::move(text), secrets_, address_);
}

bool PostgresError::Matches(const ErrorDetail& target) const {
  if (&target != ErrStoreUnavailable.Detail()) return false;
  // No code: libpq's own (no connection, a broken one). Class 08: connection
  // exception; 53: insufficient resources (53100 disk full); 57: operator
  // intervention (the server shutting down); 58: system error (I/O).
  if (state_.size() != 5) return true;
  const std::string cls = state_.substr(0, 2);
  return cls == "08" || cls == "53" || cls == "57" || cls == "58";
}

Error PostgresDatabase::ResultError(const PGresult* res) const {
  const char* state = res ? pq().PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res ? pq().PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string msg = primary ? primary : FirstLine(pq().PQerrorMessage(conn_));
  if (msg.empty()) msg = "unknown error";
  return MakeError<PostgresError>(state ? state : "", Redact(std::move(msg)));
}

Error PostgresDatabase::ConnectionError(std::string_view prefix) const {
  std::string msg = conn_ ? FirstLine(pq().PQerrorMessage(conn_)) : std::string("out of memory");
  if (msg.empty()) msg = "connection failed";
  return MakeError<PostgresError>("", Redact(std::string(prefix) + msg));
}

Error PostgresDatabase::Connect() {
  // The address comes last, so what it sets wins over these defaults. A
  // server that vanished without closing the connection is noticed within
  // about a minute instead of the system's two hours.
  const char* keys[] = {"connect_timeout", "client_encoding", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
  const char* vals[] = {"10", "UTF8", "30", "10", "3", "60000", address_.c_str(), nullptr};
  conn_ = pq().PQconnectdbParams(keys, vals, 1);
  if (!conn_ || pq().PQstatus(conn_) != CONNECTION_OK) {
    Error e = ConnectionError("");
    if (conn_) pq().PQfinish(conn_);
    conn_ = nullptr;
    return e;
  }
  // The server's notices ("relation already exists, skipping") are not ours
  // to print.
  pq().PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
  return {};
}

Error PostgresDatabase::ReadyLocked() {
  if (!conn_) return Connect();
  if (pq().PQstatus(conn_) == CONNECTION_OK) {
    // A server that ended the connection while it was idle has said so on
    // the socket and closed it: read that now rather than fail the call.
    // The goodbye and the end of the stream may take a read each.
    for (int i = 0; i < 4 && pq().PQstatus(conn_) == CONNECTION_OK; ++i) {
      pollfd p{pq().PQsocket(conn_), POLLIN, 0};
      if (p.fd < 0 || poll(&p, 1, 0) <= 0 || !pq().PQconsumeInput(conn_)) break;
    }
  }
  if (pq().PQstatus(conn_) == CONNECTION_OK) return {};
  pq().PQreset(conn_);

  if (pq().PQstatus(conn_) != CONNECTION_OK) return ConnectionError("failed to reconnect: ");
  pq().PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
  return {};
}

namespace {

// Held back writes beyond these are sent at once, still in the transaction.
constexpr size_t kMaxHeld = 1000;
constexpr size_t kMaxHeldBytes = 4 << 20;

// The parameters of one statement as libpq takes them. Type 0 lets the
// server take the type from where the parameter stands (a boolean column
// takes "1", a uuid column its text form); bytes go as bytea in binary form.
struct BoundArgs {
  explicit BoundArgs(const Args& args)
      : texts(args.size()),
        values(args.size(), nullptr),
        lengths(args.size(), 0),
        formats(args.size(), 0),
        types(args.size(), 0) {
    static const char kEmpty = 0;
    for (size_t i = 0; i < args.size(); ++i) {
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              values[i] = nullptr;
            } else if constexpr (std::is_same_v<T, int64_t>) {
              texts[i] = std::to_string(x);
              values[i] = texts[i].c_str();
            } else if constexpr (std::is_same_v<T, double>) {
              texts[i] = fmt::format("{}", x);
              values[i] = texts[i].c_str();
            } else if constexpr (std::is_same_v<T, std::string>) {
              values[i] = x.c_str();
            } else {
              values[i] = x.empty() ? &kEmpty : reinterpret_cast<const char*>(x.data());
              lengths[i] = static_cast<int>(x.size());
              formats[i] = 1;
              types[i] = kByteaOID;
            }
          },
          args[i].Get());
    }
  }
  int size() const { return static_cast<int>(values.size()); }

  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<Oid> types;
};

size_t ArgBytes(const Args& args) {
  size_t n = 0;
  for (const auto& a : args) {
    if (auto s = std::get_if<std::string>(&a.Get())) n += s->size();
    if (auto b = std::get_if<Bytes>(&a.Get())) n += b->size();
    n += 16;
  }
  return n;
}

// The rows, changed count and status tag of a successful result.
void ReadResult(const PGresult* res, std::vector<Row>* rows, size_t limit, int64_t* changed, std::string* status) {
  if (rows) {
    const int cols = pq().PQnfields(res);
    const int count = pq().PQntuples(res);
    for (int r = 0; r < count && rows->size() < limit; ++r) {
      std::vector<Value> vals;
      vals.reserve(static_cast<size_t>(cols));
      for (int c = 0; c < cols; ++c) vals.push_back(ColumnValue(res, r, c));
      rows->emplace_back(std::move(vals));
    }
  }
  if (changed) {
    const char* t = pq().PQcmdTuples(const_cast<PGresult*>(res));
    int64_t v = 0;
    std::from_chars(t, t + std::char_traits<char>::length(t), v);
    *changed = v;
  }
  if (status) *status = pq().PQcmdStatus(const_cast<PGresult*>(res));
}

bool Succeeded(ExecStatusType st) { return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK; }

}  // namespace

Error PostgresDatabase::RunOne(const char* sql, const Args& args, std::vector<Row>* rows, size_t limit,
                               int64_t* changed, std::string* status) {
  if (!conn_) return ConnectionError("");
  BoundArgs b(args);
  ResultPtr res(
      pq().PQexecParams(conn_, sql, b.size(), b.types.data(), b.values.data(), b.lengths.data(), b.formats.data(), 0));
  if (!res || !Succeeded(pq().PQresultStatus(res.get()))) return ResultError(res.get());
  ReadResult(res.get(), rows, limit, changed, status);
  return {};
}

Error PostgresDatabase::Flush(const char* sql, const Args& args, std::vector<Row>* rows, size_t limit, int64_t* changed,
                              std::string* status) {
  if (held_.empty()) return sql ? RunOne(sql, args, rows, limit, changed, status) : Error();
  std::vector<Held> held;
  held.swap(held_);
  heldBytes_ = 0;
  beginHeld_ = false;
  if (!conn_) return ConnectionError("");
  if (!pq().HasPipeline()) {
    for (const auto& h : held) TRY(RunOne(h.sql.c_str(), h.args, nullptr, 0, nullptr, nullptr));
    return sql ? RunOne(sql, args, rows, limit, changed, status) : Error();
  }

  if (!pq().PQenterPipelineMode(conn_)) return ConnectionError("");
  Error err;
  int sent = 0;
  auto send = [&](const char* q, const Args& a) {
    if (err) return;
    BoundArgs b(a);
    if (pq().PQsendQueryParams(conn_, q, b.size(), b.types.data(), b.values.data(), b.lengths.data(), b.formats.data(),
                               0)) {
      ++sent;
    } else {
      err = ConnectionError("");
    }
  };
  for (const auto& h : held) send(h.sql.c_str(), h.args);
  if (sql) send(sql, args);
  const bool synced = pq().PQpipelineSync(conn_) == 1;
  if (!synced && !err) err = ConnectionError("");

  // Each statement gives its result and then a null; after a failed one the
  // server skips the rest up to the sync, and they come back aborted.
  for (int i = 0; i < sent; ++i) {
    ResultPtr res(pq().PQgetResult(conn_));
    if (!res) {
      if (!err) err = ConnectionError("");
      break;
    }
    const ExecStatusType st = pq().PQresultStatus(res.get());
    if (Succeeded(st)) {
      if (sql && i == sent - 1 && !err) ReadResult(res.get(), rows, limit, changed, status);
    } else if (!err) {
      err = st == PGRES_PIPELINE_ABORTED ? Error::New("statement skipped after an earlier failure")
                                         : ResultError(res.get());
    }
    while (ResultPtr rest{pq().PQgetResult(conn_)}) {
    }
  }
  if (synced) {
    while (ResultPtr res{pq().PQgetResult(conn_)}) {
      if (pq().PQresultStatus(res.get()) == PGRES_PIPELINE_SYNC) break;
    }
  }
  if (!pq().PQexitPipelineMode(conn_)) {
    // Results the connection can no longer give: start afresh on the next
    // call rather than leave it in pipeline mode.
    if (!err) err = ConnectionError("");
    pq().PQfinish(conn_);
    conn_ = nullptr;
  }
  return err;
}

Error PostgresDatabase::RunLocked(std::string_view sql, const Args& args, std::vector<Row>* rows, size_t limit,
                                  int64_t* changed) {
  const std::string text(sql);
  return Flush(text.c_str(), args, rows, limit, changed, nullptr);
}

Error PostgresDatabase::QueueLocked(std::string_view sql, const Args& args) {
  if (!conn_) return ConnectionError("");
  held_.push_back(Held{std::string(sql), args});
  heldBytes_ += sql.size() + ArgBytes(args);
  if (held_.size() >= kMaxHeld || heldBytes_ >= kMaxHeldBytes) return Flush(nullptr, {}, nullptr, 0, nullptr, nullptr);
  return {};
}

Error PostgresDatabase::ScriptLocked(std::string_view sql) {
  TRY(Flush(nullptr, {}, nullptr, 0, nullptr, nullptr));
  if (!conn_) return ConnectionError("");
  const std::string text(sql);
  ResultPtr res(pq().PQexec(conn_, text.c_str()));
  const ExecStatusType st = res ? pq().PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY)
    return ResultError(res.get());
  return {};
}

Result<std::string> PostgresDatabase::Command(const char* sql) {
  if (!conn_) return ConnectionError("");
  ResultPtr res(pq().PQexec(conn_, sql));
  if (!res || pq().PQresultStatus(res.get()) != PGRES_COMMAND_OK) return ResultError(res.get());
  return std::string(pq().PQcmdStatus(res.get()));
}

Error PostgresDatabase::BeginLocked(bool) {
  // Foreign keys cannot be switched off here; an upgrade step that asks for
  // it runs in a plain transaction.
  if (!pq().HasPipeline()) return Command("BEGIN").error();
  // Sent with the transaction's first read, or with its COMMIT.
  held_.push_back(Held{"BEGIN", {}});
  beginHeld_ = true;
  return {};
}

Error PostgresDatabase::EndLocked(bool commit, bool) {
  if (beginHeld_ && (!commit || held_.size() == 1)) {
    // Nothing of the transaction reached the server, or it holds nothing.
    held_.clear();
    heldBytes_ = 0;
    beginHeld_ = false;
    return {};
  }
  if (!commit) {
    held_.clear();
    heldBytes_ = 0;
    (void)Command("ROLLBACK");
    return {};
  }
  std::string status;
  if (Error err = Flush("COMMIT", {}, nullptr, 0, nullptr, &status)) {
    (void)Command("ROLLBACK");
    return err;
  }
  // A transaction in which a statement failed is rolled back by COMMIT,
  // without an error.
  if (status == "ROLLBACK") return Error::New("transaction was rolled back after a failed statement");
  return {};
}

void PostgresDatabase::CloseLocked() {
  held_.clear();
  heldBytes_ = 0;
  beginHeld_ = false;
  if (conn_) pq().PQfinish(conn_);
  conn_ = nullptr;
  open_ = false;
}

}  // namespace tessera::store::sqlstore
