-- v14 (compatible with v8+): Note when handled messages and buffered events were settled, so that they can be pruned while running
ALTER TABLE tessera_inbound_records ADD COLUMN handled_timestamp BIGINT;
UPDATE tessera_inbound_records SET handled_timestamp = insert_timestamp WHERE state <> 0;
CREATE INDEX tessera_inbound_records_handled ON tessera_inbound_records (our_jid, handled_timestamp);

ALTER TABLE tessera_event_buffer ADD COLUMN cleared_timestamp BIGINT;
UPDATE tessera_event_buffer SET cleared_timestamp = insert_timestamp WHERE plaintext IS NULL;
CREATE INDEX tessera_event_buffer_cleared ON tessera_event_buffer (our_jid, cleared_timestamp);
