-- v10 (compatible with v8+): Add records of the message ids given to outbox rows
CREATE TABLE tessera_outbox_records (
	our_jid          TEXT    NOT NULL,
	row_id           BIGINT  NOT NULL,
	message_id       TEXT    NOT NULL,
	acked            BOOLEAN NOT NULL DEFAULT false,
	insert_timestamp BIGINT  NOT NULL,
	PRIMARY KEY (our_jid, row_id),
	FOREIGN KEY (our_jid) REFERENCES tessera_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
