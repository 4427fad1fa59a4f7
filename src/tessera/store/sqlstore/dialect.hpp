#pragma once
// The SQL dialects the store can speak. Every place where the dialects differ
// goes through this header, so that a second backend only has to fill these in.
#include <string>
#include <string_view>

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

// Queries used to inspect the version table.
std::string TableExistsQuery(Dialect d);   // $1 = table name; one row when present
std::string ColumnExistsQuery(Dialect d);  // $1 = table, $2 = column; one row when present

}  // namespace tessera::store::sqlstore
