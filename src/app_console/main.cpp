// lintas: joins a WhatsApp account to the database of an IRS top-up server.
// Started without arguments in its working directory (.env, wa.db, media).
#include <iostream>

#include "app_console/app.hpp"

int main() {
  lintas::startApp();
  return lintas::waitforExit(std::cin);
}
