/*
 * Turns embedded SQL files into an ordered table of schema steps and walks a database through it.
 * Build parses each file for one dialect and files the step under its source version. Upgrade then
 * reads the single row of the version table, refuses a schema too new to work with, and runs step
 * after step from there. The new version is written after each step's script, so a failed run
 * resumes at the step that failed.
 */
#include "tessera/store/sqlstore/upgrade.hpp"

#include <charconv>
#include <regex>

namespace tessera::store::sqlstore {

const Error ErrUnsupportedSchemaVersion = Error::New("unsupported database schema version");
const Error ErrForeignKeysDisabled = Error::New("foreign keys are not enabled");

namespace {

// "<sentinel>: <details>", matching the sentinel through Is.
class DetailedError final : public ErrorDetail {
 public:
  DetailedError(Error cause, std::string details) : cause_(std::move(cause)), details_(std::move(details)) {}
  std::string Text() const override { return cause_.Message() + ": " + details_; }
  const Error* Cause() const override { return &cause_; }

 private:
  Error cause_;
  std::string details_;
};

// A number too large for int leaves v at 0. For a target version, the range check in
// ParseUpgradeStep then rejects the header.
int ToInt(const std::string& s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The returned views point into text, so they are valid only as long as its buffer. Blank lines
// are kept, but a final newline adds no extra empty line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

Result<UpgradeStep> ParseUpgradeStep(std::string_view text, Dialect d) {
  static const std::regex header(R"(^-- (?:v(\d+) -> )?v(\d+)(?: \(compatible with v(\d+)\+\))?: (.+)$)");
  static const std::regex txLine(R"(^-- transaction: ([a-z-]*))");
  static const std::regex onlyLine(R"(^-- only: ([a-z0-9]+))");
  auto lines = Lines(text);
  if (lines.empty()) return Error::New("empty upgrade file");
  std::smatch m;
  std::string first(lines[0]);
  if (!std::regex_match(first, m, header)) return Error::Format("invalid upgrade header '{}'", first);
  UpgradeStep step;
  step.To = ToInt(m[2].str());
  // "-- v3: add x" gives From 2, To 3 and Compat 3.
  step.From = m[1].matched ? ToInt(m[1].str()) : step.To - 1;
  step.Compat = m[3].matched ? ToInt(m[3].str()) : step.To;
  step.Description = m[4].str();
  // Also rejects "-- v0: ...", whose default From would be -1. Every accepted step moves forward,
  // which Upgrade's loop needs in order to end.
  if (step.From < 0 || step.To <= step.From) return Error::Format("invalid upgrade header '{}'", first);
  size_t body = 1;
  if (lines.size() > 1) {
    std::string second(lines[1]);
    if (std::regex_search(second, m, txLine)) {
      std::string mode = m[1].str();
      if (mode == "on") {
        step.Mode = TxMode::On;
      } else if (mode == "off") {
        step.Mode = TxMode::Off;
      } else if (mode == "sqlite-fkey-off") {
        step.Mode = TxMode::SQLiteFKeyOff;
      } else {
        return Error::Format("invalid transaction mode '{}'", mode);
      }
      // Without a transaction line, body stays 1 and the second line is treated as ordinary SQL.
      body = 2;
    }
  }
  std::optional<std::string> only;
  for (size_t i = body; i < lines.size(); ++i) {
    std::string line(lines[i]);
    if (std::regex_search(line, m, onlyLine)) {
      // Replaces the previous filter, so blocks do not nest. The marker lines themselves never
      // reach the SQL.
      only = m[1].str();
      continue;
    }
    if (line.rfind("-- end only", 0) == 0) {
      only.reset();
      continue;
    }
    if (only) {
      bool match = *only == DialectName(d) || (d == Dialect::SQLite && *only == "sqlite") ||
                   (d == Dialect::Postgres && *only == "postgresql");
      if (!match) continue;
    }
    step.SQL += line;
    step.SQL += '\n';
  }
  return step;
}

Result<UpgradeTable> UpgradeTable::Build(const std::vector<EmbeddedFile>& files, Dialect d) {
  UpgradeTable t;
  for (const auto& f : files) {
    auto step = ParseUpgradeStep(f.Text, d);
    if (!step.ok()) return Error::WrapF(step.error(), "failed to parse {}", f.Name);
    auto from = static_cast<size_t>(step->From);
    // Growing on demand lets files come in any order. Sources 0 and 4 give five entries, with 1 to
    // 3 left empty.
    if (t.steps_.size() <= from) t.steps_.resize(from + 1);
    if (t.steps_[from]) return Error::Format("two upgrades start at v{}", from);
    t.steps_[from] = std::move(step).value();
  }
  return t;
}

namespace {

Error EnsureVersionTable(const Context& ctx, Database& db, const std::string& table) {
  // Checked first because a table that has the column must exist, so an up-to-date database needs
  // just this one query.
  auto hasCompat = db.QueryRow(ctx, statements::ColumnExists, {table, "compat"});
  if (!hasCompat.ok()) return Error::Wrap("failed to check if version table is up to date", hasCompat.error());
  if (*hasCompat) return {};
  auto exists = db.QueryRow(ctx, statements::TableExists, {table});
  if (!exists.ok()) return Error::Wrap("failed to check if version table exists", exists.error());
  if (!*exists) {
    auto r = db.Exec(ctx, fmt::format("CREATE TABLE {} (version INTEGER, compat INTEGER)", table));
    if (!r.ok()) return Error::Wrap("failed to create version table", r.error());
  } else {
    // Rows already present get a NULL compat, which Upgrade reads as equal to their version.
    auto r = db.Exec(ctx, fmt::format("ALTER TABLE {} ADD COLUMN compat INTEGER", table));
    if (!r.ok()) return Error::Wrap("failed to add compat column to version table", r.error());
  }
  return {};
}

// Delete then insert keeps the table at one row. Call it inside a transaction: stopping between
// the two would leave no row, which Upgrade reads as version 0.
Error SetVersion(const Context& ctx, Database& db, const std::string& table, int version, int compat) {
  TRY(db.Exec(ctx, fmt::format("DELETE FROM {}", table)));
  TRY(db.Exec(ctx, fmt::format("INSERT INTO {} (version, compat) VALUES ($1, $2)", table), {version, compat}));
  return {};
}

}  // namespace

Error Upgrade(const Context& ctx, Database& db, const UpgradeTable& upgrades,
              std::string_view versionTable, log::Logger& log) {
  const std::string table(versionTable);
  if (db.dialect() == Dialect::SQLite) {
    auto fk = db.QueryRow(ctx, "PRAGMA foreign_keys");
    if (!fk.ok()) return Error::Wrap("failed to check if foreign keys are enabled", fk.error());
    if (!*fk || (*fk)->Int(0) == 0) return ErrForeignKeysDisabled;
  }
  TRY(EnsureVersionTable(ctx, db, table));
  TRY_ASSIGN(auto row, db.QueryRow(ctx, fmt::format("SELECT version, compat FROM {} LIMIT 1", table)));
  int version = row ? static_cast<int>(row->Int(0)) : 0;
  int compat = row && !row->IsNull(1) ? static_cast<int>(row->Int(1)) : 0;
  if (compat == 0) compat = version;
  const int latest = upgrades.Latest();
  // Compares compat, not version. With latest 10, a database at v12 compatible down to v8 is
  // accepted and the loop does nothing, while one compatible down to v11 is refused.
  if (compat > latest) {
    return MakeError<DetailedError>(
        ErrUnsupportedSchemaVersion,
        fmt::format("currently on v{} (compatible down to v{}), latest known: v{}", version, compat, latest));
  }
  while (version < latest) {
    const auto& step = upgrades.At(version);
    if (!step) {
      // A gap is stepped over in memory only; the version table changes when a real step runs.
      ++version;
      continue;
    }
    log.Infof("Upgrading database from v{} to v{}: {}", step->From, step->To, step->Description);
    // Script and version row share one transaction through c, so neither is kept without the
    // other.
    auto run = [&](const Context& c) -> Error {
      TRY(db.ExecScript(c, step->SQL));
      return SetVersion(c, db, table, step->To, step->Compat);
    };
    Error err;
    switch (step->Mode) {
      case TxMode::On:
        err = db.DoTx(ctx, run);
        break;
      case TxMode::Off:
        // The script runs outside the version's transaction. If it fails midway, or SetVersion
        // fails, the next Upgrade runs it again from the top, so such a script must tolerate
        // repetition.
        err = db.ExecScript(ctx, step->SQL);
        if (!err) err = db.DoTx(ctx, [&](const Context& c) { return SetVersion(c, db, table, step->To, step->Compat); });
        break;
      case TxMode::SQLiteFKeyOff:
        err = db.dialect() == Dialect::SQLite ? db.DoTxForeignKeysOff(ctx, run) : db.DoTx(ctx, run);
        break;
    }
    if (err) return Error::WrapF(err, "failed to run upgrade v{}->v{}", step->From, step->To);
    // Jumps straight to the target, so a v0 to v5 step bypasses any steps starting at 1 to 4.
    version = step->To;
  }
  return {};
}

}  // namespace tessera::store::sqlstore
