-- v7 (compatible with v6+): Add LID to the device table
ALTER TABLE tessera_device ADD COLUMN lid TEXT;
