#pragma once
// What the end-to-end benchmarks of the gateway share: the contacts the rows
// are addressed to, the rig started with them, the IRS tables polled and
// filled as the IRS server fills them, and the plain SQL loops the
// gateway's rates are compared with.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/db.hpp"
#include "support/gateway/gateway_rig.hpp"
#include "tessera/util/result.hpp"

namespace lintas::bench {

using lintas::testing::GatewayRig;
using lintas::testing::RigOptions;
using Clock = std::chrono::steady_clock;

// Contacts the rows are addressed to, round robin; each has a phone and
// one linked device, so every send is encrypted twice.
constexpr int kContacts = 10;
constexpr uint16_t kDevices[] = {0, 1};
// Rows of the raw baseline belong to a terminal the gateway never reads.
constexpr char kRawTerminal[] = "RAWLOOP";

std::string ContactUser(int i);
// As the IRS writes it: national form with a separator.
std::string ContactNational(int i);

double Seconds(Clock::duration d);

// ---- the IRS tables --------------------------------------------------------

long CountRows(DB& db, const char* table, const std::string& terminal);
// Polls a COUNT(*) until it equals want; every 10 ms, so that the polling
// takes little from the two cores that the program and MariaDB share.
bool WaitCount(DB& db, const char* table, const std::string& terminal, long want, std::chrono::seconds timeout);
// The backlog as the IRS writes it: rows dated now, 500 to a statement.
tessera::Error InsertBacklog(DB& db, const std::string& terminal, int n);
// The outbox statements of the gateway in a plain loop: the backlog's
// insert, one select of the day's rows, one delete per row. Rows per second.
tessera::Result<double> RawOutbox(DB& db, int n);
// The inbox INSERT of the gateway in a plain loop, with the values it would
// compute. Rows per second.
tessera::Result<double> RawInbox(DB& db, int n, const std::string& jalurharga);

// ---- the gateway -----------------------------------------------------------

struct Contact {
  std::vector<fakewa::PeerDevice*> devices;
};

// A rig with kContacts contacts (and the account's own phone), the program
// started and paired. o.bundles is raised to one per contact device.
tessera::Result<std::unique_ptr<GatewayRig>> StartRig(RigOptions o, std::vector<Contact>& contacts);

// What the chat server has seen so far.
struct Seen {
  size_t messages, copies;
};
Seen SeenBy(GatewayRig& rig);
// Checks that every one of n rows became exactly one message with one copy
// per contact device and one for the account's phone; an empty text when
// it did.
std::string DeliveredOnce(GatewayRig& rig, Seen before, int n);

}  // namespace lintas::bench
