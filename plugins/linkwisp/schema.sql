-- data.db of a fresh installation. The table and column names are fixed:
-- existing files must keep working. Keys are stored as salted hashes.
CREATE TABLE IF NOT EXISTS su_url (
  su_url     TEXT NOT NULL,
  authKey    TEXT,
  setKey     TEXT,
  time_creat TEXT
);
CREATE INDEX IF NOT EXISTS su_url_by_path ON su_url (su_url);
