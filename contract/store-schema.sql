-- The POSIX mail store: a SQLite file standing in for the registry. Readers
-- see the values in reg_values, with the key path and the value name
-- compared without regard to case. The build embeds this file in the POSIX
-- registry, part by part, at the "-- part:" lines.
--
-- part: keys
CREATE TABLE IF NOT EXISTS reg_keys (path TEXT PRIMARY KEY COLLATE NOCASE);
-- part: values
-- The values themselves are one b-tree ordered by a small number for the key
-- path and the name (reg_data, WITHOUT ROWID), so that no write compares or
-- stores the key path.
CREATE TABLE reg_key_ids (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE COLLATE NOCASE);
CREATE TABLE reg_data (key_id INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY (key_id, name)) WITHOUT ROWID;
-- part: view
-- The view gives readers their rows, and its triggers take writes that name
-- reg_values as a table would.
CREATE VIEW reg_values (key, name, type, data) AS SELECT k.path, d.name, d.type, d.data
  FROM reg_key_ids k JOIN reg_data d ON d.key_id = k.id;
CREATE TRIGGER reg_values_insert INSTEAD OF INSERT ON reg_values BEGIN
  INSERT INTO reg_key_ids (path) SELECT NEW.key
    WHERE NOT EXISTS (SELECT 1 FROM reg_key_ids WHERE path = NEW.key);
  INSERT INTO reg_data (key_id, name, type, data)
    SELECT id, NEW.name, NEW.type, NEW.data FROM reg_key_ids WHERE path = NEW.key;
END;
CREATE TRIGGER reg_values_delete INSTEAD OF DELETE ON reg_values BEGIN
  DELETE FROM reg_data WHERE name = OLD.name
    AND key_id = (SELECT id FROM reg_key_ids WHERE path = OLD.key);
END;
CREATE TRIGGER reg_values_update INSTEAD OF UPDATE ON reg_values BEGIN
  DELETE FROM reg_data WHERE name = OLD.name
    AND key_id = (SELECT id FROM reg_key_ids WHERE path = OLD.key);
  INSERT INTO reg_key_ids (path) SELECT NEW.key
    WHERE NOT EXISTS (SELECT 1 FROM reg_key_ids WHERE path = NEW.key);
  INSERT INTO reg_data (key_id, name, type, data)
    SELECT id, NEW.name, NEW.type, NEW.data FROM reg_key_ids WHERE path = NEW.key;
END;
