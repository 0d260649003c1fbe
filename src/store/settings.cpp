// Key-value settings of the user interface, kept beside the clinical data but never sent out.
#include <iterator>
#include <utility>

#include "store/db.h"
#include "store/store.h"

namespace tolvex::store {

using base::Context;
using base::Result;
using base::Status;
using db::Conn;

// Reads every row into a map keyed by setting name; an empty table gives an empty map. Keys are
// the table's primary key, so no two rows collapse into one entry.
Result<std::map<std::string, std::string>> Store::GetAppSettings(const Context& ctx) {
  return WithConn(ctx, [&](Conn& c) -> Result<std::map<std::string, std::string>> {
    auto rows = c.QueryRows("SELECT key, value FROM app_settings",
                            [](const db::Stmt& q) { return std::pair(q.Text(0), q.Text(1)); });
    if (!rows) return std::unexpected(rows.error());
    // The pairs are moved out of the row list into the map.
    return std::map<std::string, std::string>(std::make_move_iterator(rows->begin()),
                                              std::make_move_iterator(rows->end()));
  });
}

// Inserts a new key with updated_at from the column default, or replaces the value of an existing
// key and sets updated_at from the store's clock.
Status Store::SetAppSetting(const Context& ctx, std::string_view key, std::string_view value) {
  return WithConn(ctx, [&](Conn& c) -> Status {
    TOLVEX_TRY(
        c.Run("INSERT INTO app_settings(key, value) VALUES(?, ?) "
              "ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=?",
              key, value, db::DatabaseTime(Now())));
    return {};
  });
}

}  // namespace tolvex::store
