#include "platform/registry-posix-layout.h"

#include <sqlite3.h>

#include "registry-schema.h"

namespace {

// Moves the values of a store whose reg_values is still a table of its own
// into the current layout's tables (registry-schema.h), between kValueTables
// and kValuesView. The old table's primary key makes (key, name) unique, so
// the copy cannot conflict; it goes in key order, which fills the new b-tree
// from left to right.
const char kMoveValues[] =
    "INSERT INTO reg_key_ids (path) SELECT DISTINCT key FROM reg_values;"
    "INSERT INTO reg_data (key_id, name, type, data)"
    " SELECT k.id, v.name, v.type, v.data FROM reg_values v"
    " JOIN reg_key_ids k ON k.path = v.key ORDER BY k.id, v.name;"
    "DROP TABLE reg_values;";

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

}  // namespace

std::string storeSchemaType(sqlite3* db, const char* name, int* rc) {
  sqlite3_stmt* st = nullptr;
  std::string type;
  int result =
      sqlite3_prepare_v2(db, "SELECT type FROM sqlite_master WHERE name = ?1", -1, &st, nullptr);
  if (result == SQLITE_OK) {
    sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
    const int step = sqlite3_step(st);
    if (step == SQLITE_ROW)
      type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    else if (step != SQLITE_DONE)
      result = step;
  }
  sqlite3_finalize(st);
  if (rc != nullptr && result != SQLITE_OK)
    *rc = result;
  return type;
}

bool storeSchemaPresent(sqlite3* db, int* rc) {
  *rc = SQLITE_OK;
  return storeSchemaType(db, "reg_keys", rc) == "table" &&
         !storeSchemaType(db, "reg_values", rc).empty();
}

bool storeFileEmpty(sqlite3* db, int* rc) {
  sqlite3_stmt* st = nullptr;
  int result = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master LIMIT 1", -1, &st, nullptr);
  bool empty = false;
  if (result == SQLITE_OK) {
    const int step = sqlite3_step(st);
    empty = step == SQLITE_DONE;
    if (step != SQLITE_ROW && step != SQLITE_DONE)
      result = step;
  }
  sqlite3_finalize(st);
  if (result != SQLITE_OK)
    *rc = result;
  return empty;
}

int createStoreSchema(sqlite3* db) {
  int rc = exec(db, kKeysTable);
  if (rc == SQLITE_OK)
    rc = exec(db, kValueTables);
  if (rc == SQLITE_OK)
    rc = exec(db, kValuesView);
  return rc;
}

int moveStoreValues(sqlite3* db) {
  const std::string type = storeSchemaType(db, "reg_values");
  int rc = SQLITE_OK;
  if (type == "table") {
    rc = exec(db, kValueTables);
    if (rc == SQLITE_OK)
      rc = exec(db, kMoveValues);
    if (rc == SQLITE_OK)
      rc = exec(db, kValuesView);
  } else if (type != "view") {
    rc = SQLITE_CORRUPT;
  }
  return rc;
}
