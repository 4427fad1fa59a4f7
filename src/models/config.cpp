/*
 * Builds the starting settings; the optional fields stay empty, which selects the behaviour the
 * header gives for each.
 */
#include "models/config.hpp"

namespace lintas {

Config DefaultConfig() {
  Config c;
  c.UserTerminal = "lintas";
  c.PesanProses = "Pesan anda sedang diproses...";
  c.AlamatIrs = "localhost";
  c.PortIrs = "3307";
  c.UsernameIrs = "irs";
  c.PasswordIrs = "";
  c.NamaIrs = "avr";
  return c;
}

}  // namespace lintas
