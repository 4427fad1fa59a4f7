#pragma once
// Schema upgrades. Each schema file in upgrades/ is one step; its first line
// declares it:
//   -- v<from> -> v<to> (compatible with v<compat>+): description
// where "v<from> -> " and the compatibility part are optional (from defaults
// to to-1, compat to to). An optional second line "-- transaction: on|off|
// sqlite-fkey-off" picks how the step runs. Lines after "-- only: <dialect>"
// are used only on that dialect, up to "-- end only" or the next "-- only:".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/store/sqlstore/database.hpp"
#include "tessera/store/sqlstore/dialect.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/log/log.hpp"
#include "tessera/util/result.hpp"

namespace tessera::store::sqlstore {

// "unsupported database schema version"
extern const Error ErrUnsupportedSchemaVersion;
// "foreign keys are not enabled"
extern const Error ErrForeignKeysDisabled;

enum class TxMode { On, Off, SQLiteFKeyOff };

struct UpgradeStep {
  int From = 0;
  int To = 0;
  int Compat = 0;
  std::string Description;
  TxMode Mode = TxMode::On;
  std::string SQL;  // already reduced to the lines for the dialect
};

struct EmbeddedFile {
  std::string_view Name;
  std::string_view Text;
};

// The schema files compiled into the library.
const std::vector<EmbeddedFile>& EmbeddedUpgradeFiles();

Result<UpgradeStep> ParseUpgradeStep(std::string_view text, Dialect d);

// Steps indexed by source version; an index without a step is skipped. The
// latest known version is the number of entries.
class UpgradeTable {
 public:
  static Result<UpgradeTable> Build(const std::vector<EmbeddedFile>& files, Dialect d);
  int Latest() const { return static_cast<int>(steps_.size()); }
  const std::optional<UpgradeStep>& At(int from) const { return steps_.at(static_cast<size_t>(from)); }

 private:
  std::vector<std::optional<UpgradeStep>> steps_;
};

// Brings the database to the table's latest version, recording progress in
// versionTable after each step.
Error Upgrade(const Context& ctx, Database& db, const UpgradeTable& table,
              std::string_view versionTable, log::Logger& log);

}  // namespace tessera::store::sqlstore
