-- The three IRS tables the gateway relies on, as a minimal stand-in for an
-- IRS server's own schema. Applied to the current database by the test
-- fixture and by scripts/run; safe to apply twice.

-- Inbox: written positionally, six columns; the identity is assigned by the
-- server, the last column holds md5(sha1(...)) as 32 hex characters.
CREATE TABLE IF NOT EXISTS pesanterimacentergt (
  idpesanterima BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tgl_entri DATETIME NOT NULL,
  userserver VARCHAR(64) NOT NULL,
  pengirim VARCHAR(64) NOT NULL,
  pesan TEXT NOT NULL,
  kode CHAR(32) NOT NULL
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Outbox: read with SELECT *, exactly these five columns in this order.
CREATE TABLE IF NOT EXISTS pesankirimcenterGT (
  idpesankirim BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  WaktuKirim DATETIME NOT NULL,
  userserver VARCHAR(64) NOT NULL,
  untukuser VARCHAR(64) NOT NULL,
  isi TEXT NOT NULL,
  KEY outbox_user_time (userserver, WaktuKirim)
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Price route, read once at start-up (the last row counts).
CREATE TABLE IF NOT EXISTS info (
  jalurharga VARCHAR(255) NULL
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
