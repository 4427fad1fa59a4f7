#pragma once
// The SQL dialects the store speaks. Every place where SQLite and PostgreSQL
// differ goes through this header:
//
// - Statements that read the same in both are written once, with numbered
//   placeholders ($1, $2 ...), where they are used; the SQLite backend
//   rewrites the placeholders (RewritePlaceholders).
// - Statements whose text differs are DialectSQL values in the namespace
//   `statements` below, both forms side by side, and are run as such
//   (Database::Exec and friends pick the form of their dialect).
// - Schema differences are "-- only: sqlite3" / "-- only: postgres" lines of
//   the upgrade files (upgrade.hpp).
#include <string>
#include <string_view>
#include <vector>

#include "tessera/util/result.hpp"

namespace tessera::store::sqlstore {

enum class Dialect { SQLite, Postgres };

// "postgres*" and "pgx" give Postgres, "sqlite*" and "litestream*" give SQLite
// (compared in lower case); anything else fails with "unknown dialect '<name>'".
Result<Dialect> ParseDialect(std::string_view name);

// The lower-case name used by "-- only: <name>" lines of the schema files.
std::string_view DialectName(Dialect d);

// Statements are written with numbered placeholders ($1, $2 ...). SQLite reads
// "$1" as a named parameter whose index is its order of first appearance, so
// for SQLite they are rewritten to ?1, ?2 (text inside quotes is left alone).
std::string RewritePlaceholders(std::string_view sql, Dialect d);

// Placeholder number n (1-based) in the form the dialect uses in generated
// multi-row statements: ?n on SQLite, $n on Postgres.
std::string Placeholder(Dialect d, int n);

// One statement in both dialects.
struct DialectSQL {
  std::string_view SQLite;
  std::string_view Postgres;
  constexpr std::string_view For(Dialect d) const { return d == Dialect::Postgres ? Postgres : SQLite; }
};

namespace statements {

// One row when table $1 exists (in the schema that unqualified names resolve
// to, on PostgreSQL).
inline constexpr DialectSQL TableExists{
    "SELECT 1 FROM sqlite_master WHERE type='table' AND name=$1",
    "SELECT 1 FROM information_schema.tables WHERE table_schema=current_schema() AND table_name=$1"};

// One row when table $1 has column $2.
inline constexpr DialectSQL ColumnExists{
    "SELECT 1 FROM pragma_table_info($1) WHERE name=$2",
    "SELECT 1 FROM information_schema.columns WHERE table_schema=current_schema() AND table_name=$1 "
    "AND column_name=$2"};

// Deletes the mutation MACs of collection $2 whose index MAC is in a list.
// SQLite takes the list as an IN list of one placeholder per MAC (from $3 on,
// see InList); PostgreSQL takes it as one bytea array in $3 (see ByteaArray).
inline constexpr DialectSQL DeleteMutationMACs{
    "DELETE FROM tessera_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac IN ",
    "DELETE FROM tessera_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac=ANY($3::bytea[])"};

}  // namespace statements

// "($first, $first+1, ...)" with count placeholders in the form of d.
std::string InList(Dialect d, int first, size_t count);

// The text form of a PostgreSQL bytea[] value holding items, for binding as
// one text parameter cast with ::bytea[].
std::string ByteaArray(const std::vector<std::vector<uint8_t>>& items);

}  // namespace tessera::store::sqlstore
