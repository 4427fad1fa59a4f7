-- v6: Add Facebook UUID to the device table
ALTER TABLE tessera_device ADD COLUMN facebook_uuid uuid;
