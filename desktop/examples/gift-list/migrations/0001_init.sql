-- The people on the list and the gifts for them.
CREATE TABLE people (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  occasion TEXT,
  budget REAL
) STRICT;

CREATE TABLE gifts (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  person TEXT NOT NULL REFERENCES people (id) ON DELETE CASCADE,
  price REAL,
  status TEXT NOT NULL DEFAULT 'idea',
  notes TEXT
) STRICT;

CREATE INDEX gifts_person ON gifts (person);
