-- v12 (compatible with v8+): Add records of handled incoming messages and of the texts sent; keep the times of several runs
CREATE TABLE tessera_inbound_records (
	our_jid          TEXT     NOT NULL,
	sender           TEXT     NOT NULL,
	message_id       TEXT     NOT NULL,
	state            SMALLINT NOT NULL,
	received         TEXT     NOT NULL,
	message_time     BIGINT   NOT NULL,
	insert_timestamp BIGINT   NOT NULL,
	PRIMARY KEY (our_jid, sender, message_id),
	FOREIGN KEY (our_jid) REFERENCES tessera_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX tessera_inbound_records_time ON tessera_inbound_records (our_jid, message_time);

CREATE TABLE tessera_sent_texts (
	our_jid          TEXT   NOT NULL,
	message_id       TEXT   NOT NULL,
	chat             TEXT   NOT NULL,
	text             TEXT   NOT NULL,
	insert_timestamp BIGINT NOT NULL,
	PRIMARY KEY (our_jid, message_id),
	FOREIGN KEY (our_jid) REFERENCES tessera_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX tessera_sent_texts_time ON tessera_sent_texts (our_jid, insert_timestamp);

CREATE TABLE tessera_run_spans (
	our_jid TEXT   NOT NULL,
	started BIGINT NOT NULL,
	alive   BIGINT NOT NULL,
	PRIMARY KEY (our_jid, started),
	FOREIGN KEY (our_jid) REFERENCES tessera_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
INSERT INTO tessera_run_spans (our_jid, started, alive) SELECT our_jid, started, alive FROM tessera_run_times;
DROP TABLE tessera_run_times;
