-- One row per reservation. key_hash is the SHA-256 (hex) of the installation key;
-- the key itself is never stored. NULL for a wizard that sends no key.
CREATE TABLE reservations (
  id INTEGER PRIMARY KEY,
  key_hash TEXT UNIQUE,
  label TEXT NOT NULL UNIQUE,
  state TEXT NOT NULL CHECK (state IN ('pending', 'active')),
  tunnel_id TEXT,
  dns_record_id TEXT,
  created_at INTEGER NOT NULL,
  reserved_at INTEGER NOT NULL,
  checked_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX reservations_by_check ON reservations (checked_at);

-- New reservations per UTC day (YYYY-MM-DD), for the daily cap.
CREATE TABLE daily_counts (
  day TEXT PRIMARY KEY,
  count INTEGER NOT NULL
);
