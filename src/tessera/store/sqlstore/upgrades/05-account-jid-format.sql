-- v5: Drop the agent from stored account JIDs
-- The cascade carries the new jid into every per-device table.
UPDATE tessera_device SET jid=replace(jid, '.0', '');
