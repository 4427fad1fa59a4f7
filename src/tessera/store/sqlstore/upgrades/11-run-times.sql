-- v11 (compatible with v8+): Add the times of the application's current run
CREATE TABLE tessera_run_times (
	our_jid TEXT   PRIMARY KEY,
	started BIGINT NOT NULL,
	alive   BIGINT NOT NULL,
	FOREIGN KEY (our_jid) REFERENCES tessera_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
