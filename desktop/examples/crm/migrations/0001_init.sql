-- Companies, the people there and the deals with them.
CREATE TABLE companies (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  website TEXT,
  industry TEXT
) STRICT;

CREATE TABLE contacts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT,
  phone TEXT,
  company TEXT REFERENCES companies (id) ON DELETE SET NULL
) STRICT;

CREATE TABLE deals (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  company TEXT NOT NULL REFERENCES companies (id) ON DELETE RESTRICT,
  contact TEXT REFERENCES contacts (id) ON DELETE SET NULL,
  value REAL,
  stage TEXT NOT NULL DEFAULT 'lead',
  close TEXT
) STRICT;

CREATE INDEX contacts_company ON contacts (company);
CREATE INDEX deals_company ON deals (company);
