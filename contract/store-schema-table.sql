-- The POSIX mail store with reg_values a table of its own: stores in this
-- layout are moved to the one in store-schema.sql by the first write. The
-- tests make such stores from this file.
CREATE TABLE reg_keys (path TEXT PRIMARY KEY COLLATE NOCASE);
CREATE TABLE reg_values (key TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY (key, name));
