-- v8: Add table for the LID to phone number map
CREATE TABLE tessera_lid_map (
	lid TEXT PRIMARY KEY,
	pn  TEXT UNIQUE NOT NULL
);
