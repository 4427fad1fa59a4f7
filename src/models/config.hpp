#pragma once
// The gateway's seven settings, as kept in the .env file of the working
// directory, and the optional place of the device store. All values are
// plain text; the port is passed on as text.
#include <string>

namespace lintas {

struct Config {
  std::string UserTerminal;  // terminal user of this gateway in the IRS tables
  std::string PesanProses;   // automatic reply to each accepted message; empty: none
  std::string AlamatIrs;     // IRS MySQL host
  std::string PortIrs;       // IRS MySQL TCP port
  std::string UsernameIrs;   // IRS MySQL user
  std::string PasswordIrs;   // IRS MySQL password (never printed)
  std::string NamaIrs;       // IRS MySQL database name
  // Optional: a PostgreSQL connection URI for the device store; empty keeps
  // it in the file wa.db. Its password is never printed.
  std::string DeviceStore;
  // Optional: the level of the client's and the device store's log lines
  // (DEBUG, INFO, WARN or ERROR); empty means ERROR.
  std::string LogLevel;
  // Optional: the WhatsApp Web version announced to the server ("a.b.c");
  // empty keeps the built-in one.
  std::string WAVersion;
  // Optional: outbox texts per second at most (a positive number); empty
  // sends them as fast as the link takes them.
  std::string SendRate;
  // Optional: TLS to the IRS database: "off" (empty too), "on" (encrypted)
  // or "verify" (encrypted, the server's certificate checked against the CA
  // file DbTlsCa and its host name).
  std::string DbTls;
  std::string DbTlsCa;

  bool operator==(const Config&) const = default;
};

// The values written into a new .env on first start. There is no built-in
// password: the operator sets it.
Config DefaultConfig();

}  // namespace lintas
