-- v15 (compatible with v8+): Note when a handled message was acknowledged, so that its record is pruned by that time
ALTER TABLE tessera_inbound_records ADD COLUMN acked_timestamp BIGINT;
UPDATE tessera_inbound_records SET acked_timestamp = handled_timestamp WHERE state <> 0;
CREATE INDEX tessera_inbound_records_acked ON tessera_inbound_records (our_jid, acked_timestamp);
