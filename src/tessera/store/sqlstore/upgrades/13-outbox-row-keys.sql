-- v13 (compatible with v8+): Key outbox records by their row's content as well as its id
ALTER TABLE tessera_outbox_records ADD COLUMN row_key TEXT NOT NULL DEFAULT '';
