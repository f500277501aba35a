#pragma once

// The POSIX store's schema in its SQLite file: which layout a file holds,
// making the current one, and moving a store of the older layout (reg_values
// a table of its own) to it. Each takes the open connection and gives
// SQLite's result code; none begins or ends a transaction.

#include <string>

struct sqlite3;

// "table" or "view" for the schema object `name`, "" when there is none;
// where `rc` is given, it is set to the error when the schema cannot be read.
std::string storeSchemaType(sqlite3* db, const char* name, int* rc = nullptr);

// Whether the file holds reg_keys and reg_values, in either layout: such a
// file needs no write to be used, so a read-only store can still be read.
// *rc is set to the error when the file could not be read to tell.
bool storeSchemaPresent(sqlite3* db, int* rc);

// Whether the file holds no schema object at all; *rc is set to the error
// when it could not be read to tell.
bool storeFileEmpty(sqlite3* db, int* rc);

// Inside a write transaction: makes the current layout in a file that holds
// none.
int createStoreSchema(sqlite3* db);

// Inside a write transaction: moves a store of the older layout to the
// current one; a store in the current one is left as it is.
int moveStoreValues(sqlite3* db);
